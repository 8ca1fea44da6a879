#include "util/store/stored_form.hpp"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

// Every document of the service is a few levels deep; one nested this far
// is parsed again rather than judged by counting. Half the parser's default
// depth limit (2048 since Jansson 2.8; the library on the device decides,
// and the parse again asks it), not its header's constant, which an older
// release lacks.
constexpr std::size_t deep = 1024;

bool walk(json_t *value, reals how, std::size_t depth) {
  if (json_is_real(value)) {
    double stored;
    if (!stored_real(json_real_value(value), &stored))
      return false;
    if (how == reals::rounded && stored != json_real_value(value))
      (void)json_real_set(value, stored); // finite, so it cannot fail
    return true;
  }
  if (!json_is_object(value) && !json_is_array(value))
    return true;
  bool sure = depth <= deep;
  if (json_is_object(value)) {
    const char *key;
    json_t *member;
    json_object_foreach(value, key, member) {
      sure = walk(member, how, depth + 1) && sure;
    }
  } else {
    std::size_t index;
    json_t *item;
    json_array_foreach(value, index, item) {
      sure = walk(item, how, depth + 1) && sure;
    }
  }
  return sure;
}

} // namespace

// The dump writes a real with "%.*g" and the load reads it back with strtod
// (the tool never leaves the C locale, so the decimal point is the same);
// what the dump does besides (".0" appended, the exponent's '+' and leading
// zeros dropped) does not change the number.
bool stored_real(double value, double *stored) {
  // The common reals need no text to tell: a whole number of at most four
  // digits, or quarters below 100, are written exactly and read back as
  // themselves.
  const double magnitude = std::fabs(value);
  if ((magnitude < 1e4 && value == std::trunc(value)) ||
      (magnitude < 100 && value * 4 == std::trunc(value * 4))) {
    *stored = value;
    return true;
  }
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.*g", stored_real_digits, value);
  errno = 0;
  const double back = std::strtod(text, nullptr);
  if (errno == ERANGE && (back == HUGE_VAL || back == -HUGE_VAL))
    return false;
  *stored = back;
  return true;
}

bool reals_to_stored_form(json_t *document, reals how) {
  return walk(document, how, 1);
}
