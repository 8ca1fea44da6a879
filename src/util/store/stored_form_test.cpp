/*
 * Checks that rounding reals in memory and parsing the stored text agree, in value and in failure.
 * A table of single reals goes through stored_real(), a dump and load by Jansson, and a rounding
 * in place; the later tests give whole documents to dump_stored_form() or to the walk itself. The
 * expected texts are spelled out, so they also pin the C library's rounding and the wording of
 * Jansson's errors.
 */
#include "util/store/stored_form.hpp"

#include <cfloat>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "util/kb/owned.hpp"
#include "util/store/document.hpp"

namespace {

struct RealCase {
  const char *name;
  double value;
  const char *stored; // the real as the stored text spells it
  bool loads;
};

// googletest finds this by argument-dependent lookup and shows a case by its name instead of its
// bytes.
void PrintTo(const RealCase &c, std::ostream *out) { *out << c.name; }

// 9999.0 and -99.75 take the shortcut in stored_real(), while 9999.5 and 100.25 lie just outside
// it and go through text. Exact halves go to the even digit (12345 to 1.234e4, 12355 to 1.236e4),
// but 1.0005 is just below its half in binary and gives 1.0. Reading 4.941e-324 may set ERANGE
// without overflowing, so ERANGE alone must not fail a real.
const RealCase real_cases[] = {
    {"FourDigits", 1.234, "1.234", true},
    {"FiveDigits", 1.23456, "1.235", true},
    {"FiveDigitsWithExponent", 123456.789, "1.235e5", true},
    {"NegativeFiveDigits", -123456.789, "-1.235e5", true},
    {"HalfExactlyToEven", 12345.0, "1.234e4", true},
    {"HalfExactlyToEvenUp", 12355.0, "1.236e4", true},
    {"HalfJustBelowInBinary", 1.0005, "1.0", true},
    {"HalfJustAboveInBinary", 2.0005, "2.001", true},
    {"HalfBelowOne", 0.12345, "0.1235", true},
    {"IntegerValued", 1234.0, "1234.0", true},
    {"CarryAddsADigit", 9.9996, "10.0", true},
    {"CarryToPowerOfTen", 99995.0, "1e5", true},
    {"Recurring", 1.0 / 3, "0.3333", true},
    {"LargeExponent", 6.02214076e23, "6.022e23", true},
    {"SmallExponent", 1.6e-19, "1.6e-19", true},
    {"Subnormal", 4.9406564584124654e-324, "4.941e-324", true},
    {"LargestWholeOfFourDigits", 9999.0, "9999.0", true},
    {"QuartersOfFourDigits", -99.75, "-99.75", true},
    {"QuarterPastFourDigits", 100.25, "100.2", true},
    {"HalfPastFourDigits", 9999.5, "1e4", true},
    {"Zero", 0.0, "0.0", true},
    {"NegativeZero", -0.0, "-0.0", true},
    {"LargestThatStays", 1.79749e308, "1.797e308", true},
    {"LargestDouble", DBL_MAX, "1.798e308", false},
    {"JustPastRoundingUp", 1.79751e308, "1.798e308", false},
    {"NegativeNearLargest", -1.7976e308, "-1.798e308", false},
};

// -0.0 == 0.0 holds, so only the bytes show a lost sign.
bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class StoredReal : public testing::TestWithParam<RealCase> {};

// The real rounded in memory and the real parsed from the stored text are
// one number, bit for bit (the sign of zero included), and they fail alike.
TEST_P(StoredReal, RoundingInMemoryAgreesWithParsingTheStoredText) {
  const RealCase &c = GetParam();
  JsonPtr document(json_pack("{s:f}", "v", c.value));
  // The 4 has to match stored_real_digits, or text and memory would round to different numbers.
  CharPtr text(
      json_dumps(document.get(), JSON_INDENT(2) | JSON_REAL_PRECISION(4)));
  ASSERT_TRUE(text);
  EXPECT_EQ(text.get(), "{\n  \"v\": " + std::string(c.stored) + "\n}");

  json_error_t error;
  JsonPtr loaded(json_loads(text.get(), 0, &error));
  double rounded = 0;
  const bool in_memory = stored_real(c.value, &rounded);
  EXPECT_EQ(loaded != nullptr, c.loads) << error.text;
  EXPECT_EQ(in_memory, c.loads);
  // An overflow leaves no number to compare; returning here also keeps a null document from the
  // reads below.
  if (!loaded || !in_memory) {
    EXPECT_EQ(std::string(error.text),
              "real number overflow near '" + std::string(c.stored) + "'");
    return;
  }
  const double parsed = json_real_value(json_object_get(loaded.get(), "v"));
  EXPECT_TRUE(same_bits(rounded, parsed)) << rounded << " vs " << parsed;

  // Rounded in place, the document dumps to the same text and is what
  // loading that text gives.
  EXPECT_TRUE(reals_to_stored_form(document.get(), reals::rounded));
  EXPECT_TRUE(
      same_bits(json_real_value(json_object_get(document.get(), "v")), parsed));
  // Rounding is stable: 1.23456 became 1.235, which dumps as 1.235 again.
  CharPtr again(
      json_dumps(document.get(), JSON_INDENT(2) | JSON_REAL_PRECISION(4)));
  EXPECT_STREQ(again.get(), text.get());
}

INSTANTIATE_TEST_SUITE_P(Edges, StoredReal, testing::ValuesIn(real_cases),
                         [](const auto &info) { return info.param.name; });

// Reals at several depths, among values the walk must leave alone: the integer 12345 stays, though
// as a real it would become 12340.
const char nested[] =
    R"({"a": 123456.789, "b": [1.23456, {"c": -0.0, "d": [0.12345]}],
        "e": "text", "f": 12345, "g": null, "h": 1e-19})";

TEST(StoredForm, RoundedDocumentIsWhatLoadingItsTextGives) {
  JsonPtr document(json_loads(nested, 0, nullptr));
  ASSERT_TRUE(document);
  CharPtr text;
  json_error_t why;
  ASSERT_TRUE(dump_stored_form(document.get(), reals::rounded, &text, &why));
  JsonPtr loaded(json_loads(text.get(), 0, nullptr));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(json_equal(document.get(), loaded.get()));
  EXPECT_EQ(json_real_value(json_object_get(document.get(), "a")), 123500.0);
  EXPECT_EQ(json_integer_value(json_object_get(document.get(), "f")), 12345);
}

TEST(StoredForm, KeptLeavesTheRealsAsTheyWere) {
  JsonPtr document(json_loads(nested, 0, nullptr));
  JsonPtr original(json_deep_copy(document.get()));
  CharPtr text;
  json_error_t why;
  // The kept dump has to come first, since the rounded one below changes the document. The texts
  // still agree because the dump itself writes four digits.
  ASSERT_TRUE(dump_stored_form(document.get(), reals::kept, &text, &why));
  EXPECT_TRUE(json_equal(document.get(), original.get()));
  EXPECT_EQ(json_real_value(json_object_get(document.get(), "a")), 123456.789);
  CharPtr rounded_text;
  ASSERT_TRUE(
      dump_stored_form(document.get(), reals::rounded, &rounded_text, &why));
  EXPECT_STREQ(text.get(), rounded_text.get());
}

// The parser counts every value on the way down, the innermost real too: a
// document as deep as that allows still stores, one level more does not
// load again, whatever made it so deep.
TEST(StoredForm, NestingPastTheParsersLimitDoesNotStore) {
  // The real adds one level to the arrays: with a limit of 2048, 2047 arrays still load and 2048
  // do not. Both are past the 1024 levels the walk judges, so reals_to_stored_form() alone cannot
  // tell them apart.
  for (const std::size_t arrays : {std::size_t{JSON_PARSER_MAX_DEPTH - 1},
                                   std::size_t{JSON_PARSER_MAX_DEPTH}}) {
    JsonPtr document(json_array());
    json_t *innermost = document.get();
    // Starts at 1 because the document itself is the first array.
    for (std::size_t level = 1; level < arrays; ++level) {
      json_t *inner = json_array();
      ASSERT_EQ(json_array_append_new(innermost, inner), 0);
      innermost = inner;
    }
    ASSERT_EQ(json_array_append_new(innermost, json_real(1.23456)), 0);
    CharPtr text;
    json_error_t why;
    const bool stored =
        dump_stored_form(document.get(), reals::rounded, &text, &why);
    EXPECT_EQ(stored, arrays < JSON_PARSER_MAX_DEPTH) << arrays;
    EXPECT_EQ(text != nullptr, stored);
    if (stored)
      EXPECT_EQ(json_real_value(json_array_get(innermost, 0)), 1.235);
    else
      EXPECT_STREQ(why.text, "maximum parsing depth reached near '1.235'");
  }
}

// A member nested past what the walk judges by counting makes the document
// doubtful (parsed again), and the walk still rounds every real after it:
// what stays in memory is what loading the stored text gives.
TEST(StoredForm, RealsAfterADoubtfulMemberAreRounded) {
  JsonPtr document(json_object());
  json_t *innermost = json_array();
  ASSERT_EQ(json_object_set_new(document.get(), "deep", innermost), 0);
  // The member starts at depth 2 and ends at 1102, past the walk's 1024 yet below the parser's
  // default 2048.
  for (int level = 0; level < 1100; ++level) {
    json_t *inner = json_array();
    ASSERT_EQ(json_array_append_new(innermost, inner), 0);
    innermost = inner;
  }
  ASSERT_EQ(json_object_set_new(document.get(), "Gain", json_real(1.23456)), 0);
  // walk() calls itself before it tests sure; with the operands swapped it would skip Gain after
  // the doubtful member and leave it 1.23456.
  EXPECT_FALSE(reals_to_stored_form(document.get(), reals::rounded))
      << "nested past what counting judges";
  EXPECT_EQ(json_real_value(json_object_get(document.get(), "Gain")), 1.235);
}

TEST(StoredForm, OverflowIsToldByTheParser) {
  JsonPtr document(
      json_loads(R"({"Gain": 1.5, "Sub": {"Peak": -1.7976e308}})", 0, nullptr));
  ASSERT_TRUE(document);
  CharPtr text;
  json_error_t why;
  // Overflow fails the dump with reals::kept too: 1.5 is stored exactly, but -1.7976e308 is
  // written as -1.798e308, beyond the largest double.
  EXPECT_FALSE(dump_stored_form(document.get(), reals::kept, &text, &why));
  EXPECT_FALSE(text);
  EXPECT_STREQ(why.text, "real number overflow near '-1.798e308'");
}

} // namespace
