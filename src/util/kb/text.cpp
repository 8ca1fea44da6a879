#include "util/kb/text.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

char *kb_strdup_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = nullptr;
  int length = vasprintf(&text, format, args);
  va_end(args);
  return length < 0 ? nullptr : text;
}

namespace {

// The length of the UTF-8 sequence at `text` that may print as it is: a
// well-formed character that is neither a control (C0, DEL, C1) nor a
// bidirectional override or isolate, which would reorder what follows it on
// the line. Zero when the byte at `text` has to be escaped.
std::size_t printable_length(const unsigned char *text) {
  const unsigned char lead = text[0];
  if (lead < 0x80)
    return lead >= 0x20 && lead != 0x7f ? 1 : 0;
  std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                       : lead >= 0xe0 && lead <= 0xef ? 3
                       : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                      : 0;
  char32_t code = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xc0) != 0x80)
      return 0; // also stops at the terminating null
    code = (code << 6) | (text[i] & 0x3f);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (length == 0 || code < least[length] || code > 0x10ffff ||
      (code >= 0xd800 && code <= 0xdfff) || code <= 0x9f ||
      (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069))
    return 0;
  return length;
}

// Appends `text` escaped, unit by unit (a character or an escape), while the
// result stays within `limit` bytes.
void append_escaped(std::string *out, const char *text,
                    std::size_t limit = std::string::npos) {
  static const char short_forms[] = "abtnvfr";
  const auto *at = reinterpret_cast<const unsigned char *>(text);
  while (*at != '\0') {
    char unit[5];
    std::size_t length = printable_length(at), taken = length;
    if (length != 0) {
      std::memcpy(unit, at, length);
    } else if (*at >= '\a' && *at <= '\r') {
      unit[0] = '\\';
      unit[1] = short_forms[*at - '\a'];
      length = 2;
      taken = 1;
    } else {
      std::snprintf(unit, sizeof unit, "\\x%02x", *at);
      length = 4;
      taken = 1;
    }
    if (limit != std::string::npos && out->size() + length > limit)
      return;
    out->append(unit, length);
    at += taken;
  }
}

} // namespace

char *kb_path_for_message(const char *folder, const char *name) {
  try {
    std::string text = folder;
    text += '/';
    append_escaped(&text, name);
    return strdup(text.c_str());
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}

void kb_escape_in_place(char *text, std::size_t size) {
  try {
    std::string escaped;
    append_escaped(&escaped, text, size - 1);
    std::memcpy(text, escaped.c_str(), escaped.size() + 1);
  } catch (const std::bad_alloc &) {
    text[0] = '\0'; // nothing unescaped reaches the trail
  }
}

bool kb_append_escaped(std::string *out, std::string_view text) {
  try {
    // Each piece between nulls as a terminated string: the escaper looks
    // ahead within a character and stops at a null.
    std::string piece;
    for (;;) {
      const std::size_t null = text.find('\0');
      piece.assign(text.substr(0, null));
      append_escaped(out, piece.c_str());
      if (null == std::string_view::npos)
        return true;
      out->append("\\x00");
      text.remove_prefix(null + 1);
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}

bool kb_has_suffix(const char *text, const char *suffix) {
  const std::size_t length = std::strlen(text);
  const std::size_t suffix_length = std::strlen(suffix);
  return length >= suffix_length &&
         std::memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

char *kb_str_extract(const char *name, const char *prefix, const char *suffix) {
  std::size_t prefix_length = std::strlen(prefix);
  if (std::strncmp(name, prefix, prefix_length) == 0)
    name += prefix_length;
  std::size_t length = std::strlen(name);
  if (kb_has_suffix(name, suffix))
    length -= std::strlen(suffix);
  return strndup(name, length);
}
