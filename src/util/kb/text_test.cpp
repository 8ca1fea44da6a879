/*
 * Checks the escaping of names and quoted text, and the stripping of a prefix and suffix from a
 * name. One table of inputs and expected outputs drives two parameterised tests, so the function
 * that builds a new path and the one that rewrites a buffer must agree on each row. Separate tests
 * cover what the table leaves out: a buffer too small for the result, and names that lack the
 * prefix or suffix.
 */
#include "util/kb/text.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "util/kb/owned.hpp"

namespace {

struct Escape {
  const char *name;
  const char *text, *printed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Escape;
// without it a failure would show the struct's raw bytes.
void PrintTo(const Escape &escape, std::ostream *out) { *out << escape.name; }

class KbEscape : public testing::TestWithParam<Escape> {};

// Names and quoted file content reach the journal: every byte must be text
// that cannot start a line, reorder it, or make it binary.
TEST_P(KbEscape, NameInAPath) {
  CharPtr path(kb_path_for_message("/f", GetParam().text));
  // Stops here on null, since comparing a null char pointer with a std::string is undefined.
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path.get(), std::string("/f/") + GetParam().printed);
}

TEST_P(KbEscape, TextInPlace) {
  // Escaping in place needs a writable copy with room to grow: a byte can become four characters,
  // so the longest row goes from 7 bytes to 28.
  char text[160];
  std::snprintf(text, sizeof text, "%s", GetParam().text);
  kb_escape_in_place(text, sizeof text);
  EXPECT_STREQ(text, GetParam().printed);
}

// Rows just outside a range pin its ends: U+00A0 follows the C1 controls, and U+2029, U+202F and
// U+2065 border the bidirectional ranges. The row's name becomes part of the test's name, so it
// must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Bytes, KbEscape,
    testing::Values(
        Escape{"Plain", "a.json", "a.json"},
        Escape{"PrintableAsciiAndUtf8", "sp ace \\ \xc3\xa9 ~ \xf0\x9f\x98\x80",
               "sp ace \\ \xc3\xa9 ~ \xf0\x9f\x98\x80"},
        Escape{"NewlineShortForm", "a\nb", "a\\nb"},
        Escape{"ShortForms", "\a\b\t\v\f\r", "\\a\\b\\t\\v\\f\\r"},
        Escape{"OtherC0AndDel", "\x01\x1b[0m\x1f\x7f",
               "\\x01\\x1b[0m\\x1f\\x7f"},
        Escape{"C1Controls", "\xc2\x80\xc2\x9b\xc2\x9f",
               "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
        Escape{"NoBreakSpaceIsText", "\xc2\xa0", "\xc2\xa0"},
        Escape{"BidiOverrides", "\xe2\x80\xaa\xe2\x80\xae",
               "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
        Escape{"BidiIsolates", "\xe2\x81\xa6\xe2\x81\xa9",
               "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
        Escape{"NeighboursOfBidiAreText",
               "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5",
               "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5"},
        Escape{"LoneContinuationAndInvalidBytes", "\x80\xfe\xff",
               "\\x80\\xfe\\xff"},
        Escape{"Overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        // Above the controls, only the shortest form tells: U+00E9 in three
        // bytes, U+20AC in four.
        Escape{"OverlongAboveTheControls", "\xe0\x83\xa9\xf0\x82\x82\xac",
               "\\xe0\\x83\\xa9\\xf0\\x82\\x82\\xac"},
        Escape{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        Escape{"BeyondUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        Escape{"CutShortAtTheEnd", "x\xe2\x80", "x\\xe2\\x80"},
        Escape{"CutShortBeforeText", "\xe2\x80y", "\\xe2\\x80y"}),
    [](const testing::TestParamInfo<Escape> &info) { return info.param.name; });

// What does not fit is cut before a whole escape, never inside one.
TEST(KbEscapeInPlace, CutsAtAWholeEscape) {
  // Fully escaped this needs 2 + 4 + 4 characters and the null, 11 bytes; with 8, only the first
  // escape fits, using 7.
  char text[8] = "ab\x1b\x1b";
  kb_escape_in_place(text, sizeof text);
  EXPECT_STREQ(text, "ab\\x1b");
  char two[6] = "\xc3\xa9\xc3\xa9\xc3";
  // The size given is smaller than the array: one two-byte character and the null take 3 of the 4
  // bytes, and a second would need 5.
  kb_escape_in_place(two, 4);
  EXPECT_STREQ(two, "\xc3\xa9");
}

TEST(KbStrExtract, StripsPrefixAndSuffixWherePresent) {
  struct Case {
    const char *name, *prefix, *suffix, *expected;
  } cases[] = {
      {"a.json", "", ".json", "a"},
      {".json", "", ".json", ""},
      {"a.json.bak", "", ".json", "a.json.bak"},
      {"x.jso", "", ".json", "x.jso"},
      {"pre-x.json", "pre-", ".json", "x"},
      {"x.json", "pre-", ".json", "x"},
      {"", "", ".json", ""},
  };
  for (const Case &c : cases) {
    CharPtr got(kb_str_extract(c.name, c.prefix, c.suffix));
    ASSERT_NE(got, nullptr);
    // An empty result is still a string, not null, as when the name is nothing but the suffix.
    EXPECT_STREQ(got.get(), c.expected) << c.name;
  }
}

} // namespace
