// The stored form of a document: what loading its stored text gives. The
// text keeps reals to four significant digits, so a real with more comes
// back as another number, and one that rounds past the largest double comes
// back as none at all: the text does not load. Prints nothing.
#pragma once

#include <jansson.h>

// The precision of the reals in the stored text.
inline constexpr int stored_real_digits = 4;

// What loading the stored text of the real `value` gives, through `*stored`;
// false when that text overflows, which fails the load.
bool stored_real(double value, double *stored);

// Whether a walk over a document gives its reals their stored values.
enum class reals { kept, rounded };

// Walks `document`; with reals::rounded every real takes its stored value,
// so that the document in memory is its stored form. True when the stored
// text surely loads again; false when it may not (a real overflows, or the
// nesting comes near the parser's depth limit), which only parsing the text
// tells.
bool reals_to_stored_form(json_t *document, reals how);
