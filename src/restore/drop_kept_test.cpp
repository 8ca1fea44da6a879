#include "restore/drop_kept.hpp"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.hpp"
#include "support/capture.hpp"
#include "support/tree.hpp"

namespace {

// What stands beside the configuration folder before the drop.
enum class beside {
  nothing,
  set,            // what an upgrade kept
  leftover,       // only an earlier drop's renamed set, cut before removal
  linked_set,     // the set's name a link to a folder like a set
  open_to_others, // a folder like a set that others may read
};

struct DropCase {
  const char *name;
  beside before;
  run_writes writes;
  int status;
  std::string lines;              // "@" stands for the configuration folder
  std::vector<std::string> after; // the entries beside it, lock left out
};

void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

const char managed_conf[] =
    R"({"DeviceInfo": {"Manager": "m"}, "Registered": {"x": {"LoopbackId": 1}}, "Port": 1})";

const std::vector<std::string> conf_only{"sonorel"};
const std::vector<std::string> with_set{"sonorel", "sonorel.earlier"};

const DropCase drop_cases[] = {
    {"NoSet", beside::nothing, run_writes::made, 0, "", conf_only},
    {"NoSetDryRun", beside::nothing, run_writes::recorded, 0, "", conf_only},
    {"Set", beside::set, run_writes::made, 0, "", conf_only},
    {"SetDryRun", beside::set, run_writes::recorded, 2,
     "<6> Would remove @.earlier\n", with_set},
    {"LeftoverOfAnEarlierDrop", beside::leftover, run_writes::made, 0, "",
     conf_only},
    {"LinkInThePlaceOfTheSet",
     beside::linked_set,
     run_writes::made,
     1,
     "<3> Failed to open folder @.earlier: Not a directory\n",
     {"elsewhere", "sonorel", "sonorel.earlier"}},
    {"SetOthersMayRead", beside::open_to_others, run_writes::made, 1,
     "<3> Failed to open folder @.earlier: Operation not permitted\n",
     with_set},
    {"SetOthersMayReadDryRun", beside::open_to_others, run_writes::recorded, 1,
     "<3> Failed to open folder @.earlier: Operation not permitted\n",
     with_set},
};

class DropKept : public testing::TestWithParam<DropCase> {
protected:
  void SetUp() override {
    where.keep = keep_earlier::yes;
    where.release = "9.9";
    tree.write("sonorel/conf.json", managed_conf);
  }
  // The set an upgrade of the tree keeps, under `name` beside it.
  void keep_set(const std::string &name) {
    const char *argv[] = {"sonorel-upgrade", "/nonexistent-old",
                          "/nonexistent-new"};
    StdoutCapture out;
    ASSERT_EQ(run_upgrade(where, 3, argv), 0) << out.text();
    ASSERT_TRUE(exists(where.folder + ".earlier/conf.json"));
    if (name != "sonorel.earlier") {
      ASSERT_EQ(
          rename((where.folder + ".earlier").c_str(), tree.path(name).c_str()),
          0);
    }
  }
  void make(beside what) {
    switch (what) {
    case beside::nothing:
      return;
    case beside::set:
      return keep_set("sonorel.earlier");
    case beside::leftover:
      return keep_set(".sonorel.earlier.dropped");
    case beside::linked_set:
      keep_set("elsewhere");
      ASSERT_EQ(symlink("elsewhere", tree.path("sonorel.earlier").c_str()), 0);
      return;
    case beside::open_to_others:
      keep_set("sonorel.earlier");
      ASSERT_EQ(chmod(tree.path("sonorel.earlier").c_str(), 0755), 0);
      return;
    }
  }
  std::vector<std::string> beside_folder() {
    std::vector<std::string> names = list_folder(tree.root());
    std::erase(names, "sonorel-upgrade.lock");
    return names;
  }

  TempTree tree;
  target where = test_target(tree);
};

TEST_P(DropKept, DropsOnlyTheToolsOwnSet) {
  const DropCase &c = GetParam();
  make(c.before);
  const std::string conf = read_file(where.folder + "/conf.json");
  // What a refused drop must leave: every file of what stands there.
  const auto kept = snapshot(tree.root());
  where.writes = c.writes;
  StdoutCapture out;
  const int status = run_drop_kept(where);
  std::string lines = c.lines;
  for (std::size_t at; (at = lines.find('@')) != std::string::npos;)
    lines.replace(at, 1, where.folder);
  EXPECT_EQ(out.text(), lines);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(beside_folder(), c.after);
  EXPECT_EQ(read_file(where.folder + "/conf.json"), conf)
      << "the configuration is not the drop's";
  if (c.status != 0) {
    EXPECT_EQ(snapshot(tree.root()), kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DropKept, testing::ValuesIn(drop_cases),
                         [](const auto &info) { return info.param.name; });

// The drop holds the run's lock: it waits for an upgrade or a restore that
// works on the set, and fails rather than pull it from under them.
TEST(DropKeptLock, WaitsForTheRunThatHoldsTheLock) {
  TempTree tree;
  target where = test_target(tree);
  tree.write("sonorel/conf.json", managed_conf);
  tree.mkdir("sonorel.earlier");
  ASSERT_EQ(chmod(tree.path("sonorel.earlier").c_str(), 0700), 0);
  where.lock_wait = std::chrono::milliseconds{50};
  const int held = open(where.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  StdoutCapture out;
  const int status = run_drop_kept(where);
  close(held);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.text(), "<3> Failed to lock " + where.lock +
                            ": still held by another run after 0.05 s\n");
  EXPECT_TRUE(exists(tree.path("sonorel.earlier")));
}

} // namespace
