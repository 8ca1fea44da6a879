/*
 * Tests the two JSON rules directly, without files. Each RuleCase is parsed, given to its rule by
 * check_rule, and compared by printed line, result, changed flag and, on success, the resulting
 * JSON. Both suites run their table twice, once with the flag starting false and once true, so a
 * rule that cleared an earlier change would be caught.
 */
#include "streams/rules.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "util/kb/owned.hpp"

namespace {

// One input and what the rule must make of it. The struct holds bare pointers and owns no text, so
// strings built at run time must outlive the tests that use them. `output` is not looked at when
// `ok` is false.
struct RuleCase {
  const char *name;
  const char *input;  // the value handed to the rule
  const char *output; // the value afterwards, compact, in member order
  bool ok;
  // Whether the rule itself makes a change, whatever the flag held before the call.
  bool changed;
  const char *line; // what the rule prints
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const RuleCase &c, std::ostream *out) { *out << c.name; }

using Rule = bool (*)(json_t *, bool *);

// JSON_ENCODE_ANY lets a root that is neither object nor array be dumped too. The result is copied
// into the string before `text` frees it, and a failed dump gives a marker text that shows up in
// the comparison.
std::string compact(const json_t *value) {
  CharPtr text(json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY));
  return text ? text.get() : "<dump failed>";
}

// Runs `rule` on a fresh copy of the input, starting from `changed_before`.
void check_rule(Rule rule, const RuleCase &c, bool changed_before) {
  json_error_t error;
  // JSON_DECODE_ANY is needed for inputs such as null, 60 or "key", which the parser otherwise
  // refuses at the root.
  JsonPtr value(json_loads(c.input, JSON_DECODE_ANY, &error));
  // A broken input ends this case here, so the rule is never called with a null pointer.
  ASSERT_TRUE(value) << error.text;
  bool changed = changed_before;
  StdoutCapture out;
  const bool ok = rule(value.get(), &changed);
  EXPECT_EQ(out.text(), c.line);
  EXPECT_EQ(ok, c.ok);
  // With the flag starting true the expected value is true for every case, including those where
  // the rule fails or has nothing to do.
  EXPECT_EQ(changed, changed_before || c.changed);
  // After a failure the content is left unchecked; only the result, the flag and the line count.
  if (c.ok) {
    EXPECT_EQ(compact(value.get()), c.output);
  }
}

// Becomes part of the test's name, so case names must be unique within a suite and use only
// letters and digits.
std::string case_name(const testing::TestParamInfo<RuleCase> &info) {
  return info.param.name;
}

// A key of `length` hex digits inside an "SRTP" object text.
std::string key_of(std::size_t length) { return std::string(length, 'a'); }

} // namespace

class ProfileRule : public testing::TestWithParam<RuleCase> {};

TEST_P(ProfileRule, RenamesOnlyTheEarlierNames) {
  check_rule(upgrade_profile, GetParam(), false);
}

// The rule never clears a change that an earlier rule recorded.
TEST_P(ProfileRule, KeepsAnEarlierChange) {
  check_rule(upgrade_profile, GetParam(), true);
}

// Names are matched exactly: "Default", "MINIMAL" and "default " with a trailing space all stay.
// The first case places Profile between two other members to show that the new value takes the old
// one's position. Values of another type, a missing member and an array root succeed without a
// change.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileRule,
    testing::Values(RuleCase{"DefaultBecomesNormalInPlace",
                             R"({"A":1,"Profile":"default","B":2})",
                             R"({"A":1,"Profile":"normal","B":2})", true, true,
                             ""},
                    RuleCase{"MinimalBecomesUltraLow",
                             R"({"Profile":"minimal"})",
                             R"({"Profile":"ultra-low"})", true, true, ""},
                    RuleCase{"NormalStays", R"({"Profile":"normal"})",
                             R"({"Profile":"normal"})", true, false, ""},
                    RuleCase{"UltraLowStays", R"({"Profile":"ultra-low"})",
                             R"({"Profile":"ultra-low"})", true, false, ""},
                    RuleCase{"OtherNameStays", R"({"Profile":"studio"})",
                             R"({"Profile":"studio"})", true, false, ""},
                    RuleCase{"CapitalDefaultStays", R"({"Profile":"Default"})",
                             R"({"Profile":"Default"})", true, false, ""},
                    RuleCase{"UpperMinimalStays", R"({"Profile":"MINIMAL"})",
                             R"({"Profile":"MINIMAL"})", true, false, ""},
                    RuleCase{"PaddedDefaultStays", R"({"Profile":"default "})",
                             R"({"Profile":"default "})", true, false, ""},
                    RuleCase{"NumberStays", R"({"Profile":7})",
                             R"({"Profile":7})", true, false, ""},
                    RuleCase{"NullStays", R"({"Profile":null})",
                             R"({"Profile":null})", true, false, ""},
                    RuleCase{"MissingIsNothingToDo", R"({"Other":"default"})",
                             R"({"Other":"default"})", true, false, ""},
                    RuleCase{"ArrayIsNothingToDo", R"(["default"])",
                             R"(["default"])", true, false, ""}),
    case_name);

class SrtpRule : public testing::TestWithParam<RuleCase> {};

TEST_P(SrtpRule, CompletesTheKeyType) {
  check_rule(upgrade_srtp, GetParam(), false);
}

// The failing cases run here too: a refused SRTP object must not undo the record of an earlier
// change.
TEST_P(SrtpRule, KeepsAnEarlierChange) {
  check_rule(upgrade_srtp, GetParam(), true);
}

// These strings live at namespace scope because the table below keeps only their c_str() pointers;
// temporaries would be gone before the tests run.
const std::string key60 = key_of(60);
const std::string key92 = key_of(92);
const std::string key60_in = R"({"SRTPKey":")" + key60 + R"("})";
const std::string key60_out =
    R"({"SRTPKey":")" + key60 + R"(","SRTPKeyType":"AES_CM_128_HMAC_SHA1_80"})";
// Members on both sides of the key show that the new type is appended last, after "Roll", and that
// the others keep their order.
const std::string key92_in =
    R"({"Mode":"strict","SRTPKey":")" + key92 + R"(","Roll":4})";
const std::string key92_out =
    R"({"Mode":"strict","SRTPKey":")" + key92 +
    R"(","Roll":4,"SRTPKeyType":"AES_CM_256_HMAC_SHA1_80"})";
// A 60-digit key would imply the 128 type, but the stored 256 type has to survive.
const std::string mismatched = R"({"SRTPKeyType":"AES_CM_256_HMAC_SHA1_80",)"
                               R"("SRTPKey":")" +
                               key60 + R"("})";
const std::string short_key_typed =
    R"({"SRTPKey":"","SRTPKeyType":"AES_CM_128_HMAC_SHA1_80"})";
// 59 and 61 are one digit to either side of the accepted 60, and 64 lies between the accepted 60
// and 92, so a range test in place of the exact match would fail.
const std::string key59 = R"({"SRTPKey":")" + key_of(59) + R"("})";
const std::string key61 = R"({"SRTPKey":")" + key_of(61) + R"("})";
const std::string key64 = R"({"SRTPKey":")" + key_of(64) + R"("})";

// In the cases with a null or numeric type the key "ab" has an unsupported length as well, yet the
// expected line speaks of the type: unpacking fails before the length is looked at. The last cases
// pass roots that are not objects, which the rule must refuse with a message instead of ignoring
// them as the profile rule does.
INSTANTIATE_TEST_SUITE_P(
    Cases, SrtpRule,
    testing::Values(
        RuleCase{"Key60GainsAes128", key60_in.c_str(), key60_out.c_str(), true,
                 true, ""},
        RuleCase{"Key92GainsAes256AfterOtherMembers", key92_in.c_str(),
                 key92_out.c_str(), true, true, ""},
        RuleCase{"MismatchedTypeStays", mismatched.c_str(), mismatched.c_str(),
                 true, false, ""},
        RuleCase{"TypeWithEmptyKeyStays", short_key_typed.c_str(),
                 short_key_typed.c_str(), true, false, ""},
        RuleCase{"EmptyKeyUnsupported", R"({"SRTPKey":""})", "", false, false,
                 "<3> Unsupported SRTPKey length: 0\n"},
        RuleCase{"Key59Unsupported", key59.c_str(), "", false, false,
                 "<3> Unsupported SRTPKey length: 59\n"},
        RuleCase{"Key61Unsupported", key61.c_str(), "", false, false,
                 "<3> Unsupported SRTPKey length: 61\n"},
        RuleCase{"Key64Unsupported", key64.c_str(), "", false, false,
                 "<3> Unsupported SRTPKey length: 64\n"},
        RuleCase{"MissingKey", R"({"SRTPKeyType":"AES_CM_128_HMAC_SHA1_80"})",
                 "", false, false,
                 "<3> Failed to unpack SRTP: Object item not found: "
                 "SRTPKey\n"},
        RuleCase{"NumberKey", R"({"SRTPKey":60})", "", false, false,
                 "<3> Failed to unpack SRTP: Expected string, got integer\n"},
        RuleCase{"NullKey", R"({"SRTPKey":null})", "", false, false,
                 "<3> Failed to unpack SRTP: Expected string, got null\n"},
        RuleCase{"NullType", R"({"SRTPKey":"ab","SRTPKeyType":null})", "",
                 false, false,
                 "<3> Failed to unpack SRTP: Expected string, got null\n"},
        RuleCase{"NumberType", R"({"SRTPKey":"ab","SRTPKeyType":80})", "",
                 false, false,
                 "<3> Failed to unpack SRTP: Expected string, got integer\n"},
        RuleCase{"NullSrtp", "null", "", false, false,
                 "<3> Failed to unpack SRTP: Expected object, got null\n"},
        RuleCase{"StringSrtp", R"("key")", "", false, false,
                 "<3> Failed to unpack SRTP: Expected object, got string\n"},
        RuleCase{"NumberSrtp", "60", "", false, false,
                 "<3> Failed to unpack SRTP: Expected object, got integer\n"},
        RuleCase{"ArraySrtp", R"(["key"])", "", false, false,
                 "<3> Failed to unpack SRTP: Expected object, got array\n"}),
    case_name);
