// The recording group of a dry run: the same staging, fill and read as a
// real group, held against what the real group then does to the same files.
#include "util/store/commit.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/held.hpp"
#include "support/tree.hpp"

namespace {

// Who owns the target; any but `same` needs root.
enum class owner { same, other, other_group };

// One target as a case makes it before the group stages "new" over it.
struct TargetCase {
  const char *name;
  const char *before; // null: no file
  mode_t mode;
  owner owned;
  bool link; // a symlink to a file holding `before`
  bool changes;
};

void PrintTo(const TargetCase &c, std::ostream *os) { *os << c.name; }

const TargetCase target_cases[] = {
    {"Missing", nullptr, 0640, owner::same, false, true},
    {"SameBytesModeOwner", "new", 0640, owner::same, false, false},
    {"OtherBytes", "old", 0640, owner::same, false, true},
    {"LongerBytes", "new and more", 0640, owner::same, false, true},
    {"OtherMode", "new", 0644, owner::same, false, true},
    {"OtherOwner", "new", 0640, owner::other, false, true},
    {"OtherGroup", "new", 0640, owner::other_group, false, true},
    {"LinkToTheSameBytes", "new", 0640, owner::same, true, true},
};

class RecordTarget : public testing::TestWithParam<TargetCase> {};

// The record says "changes" exactly when the real commit leaves the target
// other than it was (bytes, mode, owner, or a link replaced by a file).
TEST_P(RecordTarget, RecordsExactlyWhatTheCommitChanges) {
  const TargetCase &c = GetParam();
  if (c.owned != owner::same && geteuid() != 0)
    GTEST_SKIP() << "giving a file another owner needs root";
  TempTree tree;
  const std::string path = tree.path("f/a.json");
  tree.mkdir("f");
  if (c.before != nullptr) {
    const std::string at = c.link ? tree.path("f/real") : path;
    tree.write(c.link ? "f/real" : "f/a.json", c.before);
    ASSERT_EQ(chmod(at.c_str(), c.mode), 0);
    if (c.owned != owner::same) {
      const uid_t uid = c.owned == owner::other ? geteuid() + 1 : geteuid();
      ASSERT_EQ(chown(at.c_str(), uid, getegid() + 1), 0);
    }
    if (c.link) {
      ASSERT_EQ(symlink("real", path.c_str()), 0);
    }
  }
  const std::vector<std::string> names = list_folder(tree.path("f"));
  held_folder folder = hold(tree.path("f"));
  // Compared as staged (no texts kept), or at the commit (texts kept).
  for (const auto texts :
       {commit_group::record_texts::none, commit_group::record_texts::kept}) {
    const bool kept = texts == commit_group::record_texts::kept;
    std::vector<commit_group::record> records;
    {
      commit_group group(8);
      group.record_only(texts);
      ASSERT_TRUE(group.stage(folder, "a.json", path, "new", 3, 0640, me(),
                              store_owner::conf));
      EXPECT_EQ(list_folder(tree.path("f")), names) << "nothing written";
      commit_group::failure failed;
      ASSERT_TRUE(group.commit(&failed));
      records = group.take_records();
    }
    EXPECT_EQ(list_folder(tree.path("f")), names) << "nothing written";
    ASSERT_EQ(records.size(), c.changes ? 1u : 0u) << "texts kept: " << kept;
    if (c.changes) {
      EXPECT_EQ(records[0].path, path);
      EXPECT_EQ(records[0].before,
                kept && c.before != nullptr && !c.link ? c.before : "");
      EXPECT_EQ(records[0].after, kept ? "new" : "");
    }
  }
  struct stat was {};
  if (c.before != nullptr)
    was = stat_of(path);
  // What the real group does to the same target.
  commit_group group(8);
  ASSERT_TRUE(group.stage(folder, "a.json", path, "new", 3, 0640, me(),
                          store_owner::conf));
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  struct stat now = stat_of(path);
  const bool changed = c.before == nullptr || c.link ||
                       read_file(path) != c.before ||
                       (was.st_mode & 07777) != (now.st_mode & 07777) ||
                       was.st_uid != now.st_uid || was.st_gid != now.st_gid;
  EXPECT_EQ(changed, c.changes);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordTarget, testing::ValuesIn(target_cases),
                         [](const auto &info) { return info.param.name; });

// A place is filled and read back as in a real run; a document staged twice
// is recorded once, at its last place, with its last content; the order is
// the commit's.
TEST(RecordGroup, PlacesAndRepeatsAsTheCommitRenamesThem) {
  TempTree tree;
  tree.write("f/a.json", "old a");
  tree.write("f/b.json", "old b");
  ASSERT_EQ(chmod(tree.path("f/b.json").c_str(), 0640), 0);
  held_folder folder = hold(tree.path("f"));
  commit_group group(1, 4); // a window and a budget a real run would exceed
  group.record_only(commit_group::record_texts::none);
  std::size_t slot = 0;
  ASSERT_TRUE(group.reserve(folder, "a.json", "A", "first a", 7, 0640, me(),
                            store_owner::netsend, &slot));
  ASSERT_TRUE(group.stage(folder, "b.json", "B", "first b", 7, 0640, me(),
                          store_owner::netrecv));
  EXPECT_FALSE(group.full()) << "nothing is open";
  std::string text;
  ASSERT_TRUE(group.read(slot, &text));
  EXPECT_EQ(text, "first a");
  ASSERT_TRUE(group.fill(slot, "second a", 8));
  ASSERT_TRUE(group.read(slot, &text));
  EXPECT_EQ(text, "second a");
  ASSERT_TRUE(group.fence());
  ASSERT_TRUE(group.stage(folder, "b.json", "B", "old b", 5, 0640, me(),
                          store_owner::localplay_receive));
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  const std::vector<commit_group::record> records = group.take_records();
  // b.json ends as it was: no record of it, though it was staged twice.
  std::vector<std::string> paths;
  for (const commit_group::record &r : records) {
    paths.push_back(r.path);
    EXPECT_TRUE(r.before.empty() && r.after.empty()) << "texts not kept";
  }
  EXPECT_EQ(paths, std::vector<std::string>{"A"});
  EXPECT_EQ(read_file(tree.path("f/a.json")), "old a");
  EXPECT_EQ(list_folder(tree.path("f")),
            (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_TRUE(group.take_records().empty()) << "handed over once";
}

} // namespace
