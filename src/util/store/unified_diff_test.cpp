#include "util/store/unified_diff.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct DiffCase {
  const char *name;
  std::string before, after, diff; // `diff` without its two headers
  std::string path = "/etc/sonorel/a.json";
  std::string shown = path; // the path as both headers print it
};

void PrintTo(const DiffCase &c, std::ostream *os) { *os << c.name; }

std::string numbered(int from, int to, const char *tail = "\n") {
  std::string text;
  for (int i = from; i <= to; ++i)
    text += std::to_string(i) + tail;
  return text;
}

// Each expected text is what `diff -u` prints for the same pair.
const DiffCase diff_cases[] = {
    {"Equal", "a\nb\n", "a\nb\n", ""},
    {"OneLineChanged", "a\nb\nc\n", "a\nB\nc\n",
     "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
    {"FromNothing", "", "a\nb",
     "@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n"},
    {"ToNothing", "a\n", "", "@@ -1 +0,0 @@\n-a\n"},
    {"LastNewlineDropped", "a\nb\n", "a\nb",
     "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
    {"BothWithoutLastNewline", "a\nb", "A\nb",
     "@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n"},
    // Ten lines apart: two hunks, each with three lines of context.
    {"TwoHunks", numbered(1, 20), "X\n" + numbered(2, 19) + "Y\n",
     "@@ -1,4 +1,4 @@\n-1\n+X\n 2\n 3\n 4\n"
     "@@ -17,4 +17,4 @@\n 17\n 18\n 19\n-20\n+Y\n"},
    // Six lines apart: the contexts touch, one hunk.
    {"MergedHunks", numbered(1, 12),
     "X\n" + numbered(2, 7) + "Y\n" + numbered(9, 12),
     "@@ -1,11 +1,11 @@\n-1\n+X\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+Y\n 9\n 10\n 11\n"},
    // Seven lines apart: the contexts would leave a line between, two hunks.
    {"SevenLinesApart", numbered(1, 14),
     "X\n" + numbered(2, 8) + "Y\n" + numbered(10, 14),
     "@@ -1,4 +1,4 @@\n-1\n+X\n 2\n 3\n 4\n"
     "@@ -6,7 +6,7 @@\n 6\n 7\n 8\n-9\n+Y\n 10\n 11\n 12\n"},
    {"InsertionInTheMiddle", "a\nb\nc\nd\n", "a\nb\nnew\nc\nd\n",
     "@@ -1,4 +1,5 @@\n a\n b\n+new\n c\n d\n"},
    // Control characters and a bidirectional override quoted as escapes.
    {"UnsafeBytesEscaped", "\x1b[2J\n", "\xe2\x80\xae!\n",
     "@@ -1 +1 @@\n-\\x1b[2J\n+\\xe2\\x80\\xae!\n"},
    {"UnsafeBytesInThePath", "a\n", "b\n", "@@ -1 +1 @@\n-a\n+b\n",
     "/etc/sonorel/netsend/\x1b[2J\n.json",
     "/etc/sonorel/netsend/\\x1b[2J\\n.json"},
};

class UnifiedDiff : public testing::TestWithParam<DiffCase> {};

TEST_P(UnifiedDiff, PrintsWhatDiffPrints) {
  const DiffCase &c = GetParam();
  std::string out;
  append_unified_diff(&out, c.path, c.before, c.after);
  EXPECT_EQ(out, c.diff.empty()
                     ? ""
                     : "--- " + c.shown + "\n+++ " + c.shown + "\n" + c.diff);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnifiedDiff, testing::ValuesIn(diff_cases),
                         [](const auto &info) { return info.param.name; });

// Past the bound of the search the diff is still right, if not shortest:
// everything between the first and the last difference removed, then added.
TEST(UnifiedDiffBound, TextsThatDifferEverywhere) {
  const std::string before = numbered(1, 2000, "a\n");
  const std::string after = numbered(1, 2000, "b\n");
  std::string out;
  append_unified_diff(&out, "p", before, after);
  std::string expected = "--- p\n+++ p\n@@ -1,2000 +1,2000 @@\n";
  for (int i = 1; i <= 2000; ++i)
    expected += "-" + std::to_string(i) + "a\n";
  for (int i = 1; i <= 2000; ++i)
    expected += "+" + std::to_string(i) + "b\n";
  EXPECT_EQ(out, expected);
}

} // namespace
