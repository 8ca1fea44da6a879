#include "driver/options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture.hpp"

namespace {

using action = run_options::action;

struct OptionCase {
  const char *name;
  std::vector<const char *> args;
  action what;
  std::string line = ""; // printed
  bool dry_run = false, diff = false;
  std::string root = "";
  std::vector<std::string> prefixes = {};
};

void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

std::string refused(const std::string &why) {
  return "<3> " + why + " (see sonorel-upgrade --help)\n";
}

const OptionCase option_cases[] = {
    {"TwoPrefixesAsEver",
     {"/old", "/new"},
     action::upgrade,
     "",
     false,
     false,
     "",
     {"/old", "/new"}},
    {"ThirdArgumentIgnored",
     {"/old", "/new", "x"},
     action::upgrade,
     "",
     false,
     false,
     "",
     {"/old", "/new"}},
    {"EmptyPrefixes",
     {"", ""},
     action::upgrade,
     "",
     false,
     false,
     "",
     {"", ""}},
    {"OnePrefix", {"/old"}, action::upgrade},
    {"None", {}, action::upgrade},
    {"Help", {"--help"}, action::help},
    {"HelpShort", {"-h"}, action::help},
    {"HelpBeforePrefix", {"--help", "x"}, action::help},
    {"HelpAfterAnOption", {"-n", "-h", "/", "/"}, action::help},
    {"HelpWinsOverARefusal", {"--bogus", "--help"}, action::help},
    {"HelpInACluster", {"-nh"}, action::help},
    {"Version", {"--version", "x"}, action::version},
    {"FirstOfHelpAndVersion", {"--version", "--help"}, action::version},
    {"HelpAfterDoubleDashIsAPrefix",
     {"--", "--help", "x"},
     action::upgrade,
     "",
     false,
     false,
     "",
     {"--help", "x"}},
    {"DoubleDashThenPrefixes",
     {"--", "a", "b"},
     action::upgrade,
     "",
     false,
     false,
     "",
     {"a", "b"}},
    {"PrefixStartingWithDash",
     {"-n", "--", "-x", "/new"},
     action::upgrade,
     "",
     true,
     false,
     "",
     {"-x", "/new"}},
    {"SecondPrefixStartingWithDash",
     {"--", "/old", "-x"},
     action::upgrade,
     "",
     false,
     false,
     "",
     {"/old", "-x"}},
    {"LoneDashIsAPrefix",
     {"-", "/new"},
     action::upgrade,
     "",
     false,
     false,
     "",
     {"-", "/new"}},
    {"DryRun",
     {"--dry-run", "/", "/"},
     action::upgrade,
     "",
     true,
     false,
     "",
     {"/", "/"}},
    {"DryRunShort",
     {"-n", "/", "/"},
     action::upgrade,
     "",
     true,
     false,
     "",
     {"/", "/"}},
    {"DiffIsADryRun",
     {"--diff", "/", "/"},
     action::upgrade,
     "",
     true,
     true,
     "",
     {"/", "/"}},
    {"Root",
     {"--root", "/mnt/b", "/", "/"},
     action::upgrade,
     "",
     false,
     false,
     "/mnt/b",
     {"/", "/"}},
    {"RootJoined",
     {"--root=/mnt/b", "-n", "/", "/"},
     action::upgrade,
     "",
     true,
     false,
     "/mnt/b",
     {"/", "/"}},
    {"UnknownLong",
     {"--bogus", "x"},
     action::refused,
     refused("Unknown option --bogus")},
    {"UnknownShort",
     {"-q", "/", "/"},
     action::refused,
     refused("Unknown option -q")},
    {"UnknownInACluster",
     {"-nq", "/", "/"},
     action::refused,
     refused("Unknown option -q")},
    {"NoAbbreviations",
     {"--dry", "/", "/"},
     action::refused,
     refused("Unknown option --dry")},
    {"OptionAfterThePrefixes",
     {"/", "/", "--dry-run"},
     action::refused,
     refused("Options come before the prefixes: --dry-run")},
    {"FirstOfTwoRefusalsNamed",
     {"--bogus", "-q", "/", "/"},
     action::refused,
     refused("Unknown option --bogus")},
    {"OptionAsSecondPrefix",
     {"/", "-n"},
     action::refused,
     refused("Options come before the prefixes: -n")},
    {"RootWithoutFolder",
     {"--root"},
     action::refused,
     refused("Expected a folder after --root")},
    {"RootEmpty",
     {"--root=", "/", "/"},
     action::refused,
     refused("Expected a folder after --root=")},
    {"Restore", {"--restore"}, action::restore},
    {"RestoreDryRunUnderARoot",
     {"-n", "--restore", "--root", "/mnt/b"},
     action::restore,
     "",
     true,
     false,
     "/mnt/b"},
    {"RestoreWithDiff",
     {"--diff", "--restore"},
     action::restore,
     "",
     true,
     true},
    {"HelpWinsOverRestore", {"--restore", "--help"}, action::help},
    {"RestoreTakesNoPrefix",
     {"--restore", "/old", "/new"},
     action::refused,
     refused("--restore takes no prefix: /old")},
    {"RestoreTakesNotEvenOnePrefix",
     {"--restore", "/old"},
     action::refused,
     refused("--restore takes no prefix: /old")},
    {"RestoreAfterDoubleDashIsAPrefix",
     {"--", "--restore", "/new"},
     action::upgrade,
     "",
     false,
     false,
     "",
     {"--restore", "/new"}},
    {"DropKept", {"--drop-kept"}, action::drop_kept},
    {"DropKeptDryRunUnderARoot",
     {"-n", "--drop-kept", "--root=/mnt/b"},
     action::drop_kept,
     "",
     true,
     false,
     "/mnt/b"},
    {"HelpWinsOverDropKept", {"--drop-kept", "-h"}, action::help},
    {"DropKeptTakesNoPrefix",
     {"--drop-kept", "/old", "/new"},
     action::refused,
     refused("--drop-kept takes no prefix: /old")},
    {"DropKeptTakesNoPrefixAfterDoubleDash",
     {"--drop-kept", "--", "/old"},
     action::refused,
     refused("--drop-kept takes no prefix: /old")},
    {"DropKeptTakesNotEvenOnePrefix",
     {"--drop-kept", "/old"},
     action::refused,
     refused("--drop-kept takes no prefix: /old")},
    {"DropKeptNotWithRestore",
     {"--restore", "--drop-kept"},
     action::refused,
     refused("--drop-kept cannot go with --restore")},
    {"DropKeptAfterDoubleDashIsAPrefix",
     {"--", "--drop-kept", "/new"},
     action::upgrade,
     "",
     false,
     false,
     "",
     {"--drop-kept", "/new"}},
    // The trail takes only safe text: the argument is escaped.
    {"UnsafeBytesInOption",
     {"--\x1b[2J\n", "/", "/"},
     action::refused,
     refused("Unknown option --\\x1b[2J\\n")},
};

class CommandLine : public testing::TestWithParam<OptionCase> {};

TEST_P(CommandLine, ParsesAsGnuToolsDo) {
  const OptionCase &c = GetParam();
  std::vector<const char *> argv{"sonorel-upgrade"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  StdoutCapture out;
  const run_options options =
      parse_options(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(out.text(), c.line);
  EXPECT_EQ(options.what, c.what);
  if (c.what != action::upgrade && c.what != action::restore &&
      c.what != action::drop_kept)
    return;
  EXPECT_EQ(options.dry_run, c.dry_run);
  EXPECT_EQ(options.diff, c.diff);
  EXPECT_EQ(options.root, c.root);
  const bool two = c.prefixes.size() == 2;
  ASSERT_EQ(options.prefixes >= 2, two);
  if (two) {
    EXPECT_EQ(options.old_prefix, c.prefixes[0]);
    EXPECT_EQ(options.new_prefix, c.prefixes[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(option_cases),
                         [](const auto &info) { return info.param.name; });

} // namespace
