// Formatted strings and the escaping that makes any name or quoted text safe
// on a line of the trail. None of these functions print; failures are
// reported through the result and errno.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A new malloc'd string, or null when out of memory.
char *kb_strdup_printf(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// A new malloc'd "`folder`/`name`" for messages, with `name` escaped so that
// every byte of it is safe text on a line of the trail: control characters
// (below 0x20, 0x7f, and the C1 controls U+0080-U+009F), bidirectional
// overrides and isolates (U+202A-U+202E, U+2066-U+2069) and bytes that do
// not form valid UTF-8 are written as C escapes ("\n", "\x1b", "\xc2\x9b");
// every other character as it is. Null when out of memory.
char *kb_path_for_message(const char *folder, const char *name);

// Escapes the null-terminated `text`, held in a buffer of `size` bytes, as
// kb_path_for_message escapes names, in place; what does not fit is cut at a
// whole character or escape. For texts that quote what a file held (the
// parser's "near '...'").
void kb_escape_in_place(char *text, std::size_t size);

// Appends `text`, any bytes (nulls too), to `*out`, escaped as
// kb_path_for_message escapes names: for an argument or a line of a file
// quoted on the trail. False (ENOMEM) when out of memory.
bool kb_append_escaped(std::string *out, std::string_view text);

// A new malloc'd copy of `name` without a leading `prefix` and a trailing
// `suffix` (each removed only where present), or null when out of memory.
char *kb_str_extract(const char *name, const char *prefix, const char *suffix);

// Whether `text` ends in `suffix`.
bool kb_has_suffix(const char *text, const char *suffix);
