/*
 * Runs the upgrade and then the restore in-process on a temporary tree, and checks that the tree
 * returns to what it was, down to mode, owner and group. A test takes snapshots with `state_of`,
 * calls `upgrade` and `restore`, and compares exit status and printed lines as one `Outcome`. Both
 * calls read the fixture's `where`, so a test picks a dry or a real run, and the release, by
 * changing it before the call. Later tests follow the kept set across releases, and restores that
 * fail part way or find nothing to give back.
 */
#include "restore/restore.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/driver.hpp"
#include "support/capture.hpp"
#include "support/tree.hpp"

namespace {

namespace fs = std::filesystem;

// Status and text are compared together, so an extra, missing or reordered line fails a test even
// when the status is right.
struct Outcome {
  int status;
  std::string lines;
  bool operator==(const Outcome &) const = default;
};
// GoogleTest finds this by argument lookup and uses it to show a mismatch as text instead of raw
// bytes.
void PrintTo(const Outcome &o, std::ostream *os) {
  *os << o.status << " {" << o.lines << "}";
}

// Every file below `folder` with its mode and owner, and its content.
struct FileState {
  std::string path, text;
  unsigned mode;
  uid_t uid;
  gid_t gid;
  bool operator==(const FileState &) const = default;
};
// The mode is printed in octal; `std::dec` must follow, since the stream would otherwise print the
// owner in octal too.
void PrintTo(const FileState &f, std::ostream *os) {
  *os << f.path << " " << std::oct << f.mode << std::dec << " " << f.uid << " {"
      << f.text << "}";
}

// Paths are relative to `folder`, so a snapshot taken before a move or an upgrade compares
// directly with one taken after it.
std::vector<FileState> state_of(const std::string &folder) {
  std::vector<FileState> files;
  for (const auto &[path, text] : snapshot(folder)) {
    const struct stat status = stat_of(folder + "/" + path);
    // The mask drops the file type and keeps the permission and set-id bits: 0100600 becomes 0600.
    files.push_back(
        {path, text, status.st_mode & 07777u, status.st_uid, status.st_gid});
  }
  return files;
}

// With a manager and a registered entry the upgrade keeps the folder in place. The tests that
// empty both objects see it moved aside to "@.old" instead.
const char managed_conf[] =
    R"({"DeviceInfo": {"Manager": "m"}, "Registered": {"x": {"LoopbackId": 1}}, "Port": 1})";
const char loopback_stream[] =
    R"({"Profile": "default", "Enabled": true, "Source": {"Type": "alsa", "Device": "hw:0"}, "Sinks": [{"Address": "127.0.0.1"}]})";
// The key "a" has to equal the stream's file name without ".json", or the two documents would not
// be paired.
const char receive[] = R"({"Sources": {"a": {"ValidateSrcId": true}}})";
// Written through `stored_form`, so the upgrade finds nothing to change in it. It stands for a
// document that is never kept and that a restore must leave alone.
const char current_stream[] =
    R"({"Profile": "normal", "Source": {"Type": "alsa", "Device": "hw:1"}, "Sinks": [{"Address": "10.0.0.1"}]})";

class Restore : public testing::Test {
protected:
  // Also called by hand in the table tests below, to put these four documents back between cases.
  // It does not delete other files, so those loops remove their own extras first.
  void SetUp() override {
    where.keep = keep_earlier::yes;
    where.release = "9.9";
    tree.write("sonorel/conf.json", managed_conf);
    tree.write("sonorel/netsend/a.json", loopback_stream);
    tree.write("sonorel/netsend/z.json", stored_form(current_stream));
    tree.write("sonorel/netrecv/r.json", receive);
    // The two modes differ, so a restore that gave every document one fixed mode would not match
    // the earlier snapshot.
    ASSERT_EQ(chmod(tree.path("sonorel/netsend/a.json").c_str(), 0600), 0);
    ASSERT_EQ(chmod(tree.path("sonorel/netrecv/r.json").c_str(), 0644), 0);
  }
  // Runs the real upgrade with two prefixes that name no existing folder. The capture lives until
  // the return, so the lines it holds are from this run alone.
  Outcome upgrade() {
    const char *argv[] = {"sonorel-upgrade", "/nonexistent-old",
                          "/nonexistent-new"};
    StdoutCapture out;
    const int status = run_upgrade(where, 3, argv);
    return {status, out.text()};
  }
  // Uses the same `where` as the upgrade before it; with `where.writes` set to recorded this is
  // the dry run.
  Outcome restore() {
    StdoutCapture out;
    const int status = run_restore(where);
    return {status, out.text()};
  }
  // Expected lines write "@" for the configuration folder, whose path differs from test to test:
  // "@.old" becomes that path followed by ".old". The search starts from the front each time, so
  // the loop ends only because the folder's path holds no "@" itself.
  std::string lines(std::string text) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;)
      text.replace(at, 1, where.folder);
    return text;
  }

  // Declared before `where`, which is initialized from it; members are built in the order of their
  // declaration.
  TempTree tree;
  target where = test_target(tree);
};

// The three are conf.json, netsend/a.json and netrecv/r.json. z.json is not counted, as the
// upgrade did not replace it.
const char restored_3[] = "<5> Restored 3 documents of @ as they were before "
                          "the upgrade by release 9.9\n";

TEST_F(Restore, GivesBackTheTreeAsItWas) {
  const std::vector<FileState> before = state_of(where.folder);
  ASSERT_EQ(upgrade().status, 0);
  // Guards the test itself: if the upgrade changed nothing, the final comparison would pass
  // without a restore.
  ASSERT_NE(state_of(where.folder), before);
  // Beside the documents the set holds "upgrade", the record that names the release printed by the
  // restore.
  EXPECT_EQ(
      list_folder(where.folder + ".earlier"),
      (std::vector<std::string>{"conf.json", "netrecv", "netsend", "upgrade"}));
  EXPECT_EQ(list_folder(where.folder + ".earlier/netsend"),
            std::vector<std::string>{"a.json"})
      << "the current stream needed nothing";
  const Outcome restored = restore();
  EXPECT_EQ(restored.status, 0);
  EXPECT_EQ(restored.lines, lines(restored_3));
  EXPECT_EQ(state_of(where.folder), before);
  EXPECT_FALSE(exists(where.folder + ".earlier"));
  // The first restore removed the set, so a second one has nothing to work from and fails without
  // touching the tree.
  const Outcome again = restore();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.lines, lines("<3> Nothing to restore: no @.earlier\n"));
}

// Each document comes back with its own owner and group, which need not
// be the same number.
TEST_F(Restore, GivesBackEachOwnerAndGroup) {
  if (geteuid() != 0)
    GTEST_SKIP() << "giving files other owners needs root";
  // Owner 4242 and group 4343 differ, so a restore that swapped them, or used one for both, would
  // not match `before`.
  ASSERT_EQ(chown(tree.path("sonorel/netrecv/r.json").c_str(), 4242, 4343), 0);
  ASSERT_EQ(chown(tree.path("sonorel/conf.json").c_str(), 0, 4343), 0);
  const std::vector<FileState> before = state_of(where.folder);
  ASSERT_EQ(upgrade().status, 0);
  ASSERT_NE(state_of(where.folder), before);
  EXPECT_EQ(restore(), (Outcome{0, lines(restored_3)}));
  EXPECT_EQ(state_of(where.folder), before);
}

TEST_F(Restore, AFailedRunThenItsReRunKeepTheFirstEarlierDocuments) {
  // The source "x" is a string where an object is needed, which makes the first upgrade fail after
  // it has begun its set.
  tree.write("sonorel/netrecv/s.json", R"({"Sources": {"x": "no object"}})");
  const std::vector<FileState> before = state_of(where.folder);
  ASSERT_EQ(upgrade().status, 1);
  tree.write("sonorel/netrecv/s.json", R"({"Sources": {}})");
  const std::vector<FileState> fixed = state_of(where.folder);
  // This run has the same release as the failed one, so it adds to the set. Starting a new set
  // here would lose the earlier documents that the first run had already replaced.
  ASSERT_EQ(upgrade(), (Outcome{0, ""}));
  EXPECT_EQ(restore().status, 0);
  // What the re-run found already upgraded comes back as the first run
  // found it; the document mended in between as it was mended.
  std::vector<FileState> expected = before;
  // Expects `before` with s.json alone taken from `fixed`. The result of the search is used
  // unchecked, which holds because s.json was written before `fixed` was taken.
  for (FileState &file : expected)
    if (file.path == "netrecv/s.json")
      file = *std::find_if(fixed.begin(), fixed.end(), [](const FileState &f) {
        return f.path == "netrecv/s.json";
      });
  EXPECT_EQ(state_of(where.folder), expected);
}

TEST_F(Restore, MovesAFolderMovedAsideBack) {
  // Both objects are empty, which is what makes this upgrade move the whole folder aside rather
  // than change its documents.
  tree.write("sonorel/conf.json", R"({"DeviceInfo": {}, "Registered": {}})");
  const std::vector<FileState> before = state_of(where.folder);
  ASSERT_EQ(upgrade().status, 0);
  ASSERT_FALSE(exists(where.folder));
  EXPECT_FALSE(exists(where.folder + ".earlier")) << "nothing to keep";
  EXPECT_EQ(restore(),
            (Outcome{0, lines("<5> Restored @ from @.old, where an upgrade "
                              "had moved it aside\n")}));
  EXPECT_EQ(state_of(where.folder), before);
  EXPECT_FALSE(exists(where.folder + ".old"));
  // The folder is back by now, so the line names only the missing set, not a missing folder and
  // "@.old" as well.
  EXPECT_EQ(restore(),
            (Outcome{1, lines("<3> Nothing to restore: no @.earlier\n")}));
}

TEST_F(Restore, AnUpgradeThatChangesNothingKeepsNothing) {
  const std::string earlier_conf = read_file(where.folder + "/conf.json");
  ASSERT_EQ(upgrade().status, 0);
  const std::vector<FileState> upgraded = state_of(where.folder);
  const std::vector<FileState> kept = state_of(where.folder + ".earlier");
  ASSERT_EQ(upgrade(), (Outcome{0, ""})); // over the upgraded tree
  EXPECT_EQ(state_of(where.folder), upgraded);
  EXPECT_EQ(state_of(where.folder + ".earlier"), kept);
  // Ties the set to the text from before the first upgrade. Comparing with `kept` alone would not
  // notice a first run that had kept the upgraded text.
  EXPECT_EQ(read_file(where.folder + ".earlier/conf.json"), earlier_conf);
  // With the set gone and the documents already upgraded, another run has nothing to keep and must
  // not create an empty set.
  fs::remove_all(where.folder + ".earlier");
  ASSERT_EQ(upgrade(), (Outcome{0, ""}));
  EXPECT_FALSE(exists(where.folder + ".earlier"));
}

TEST_F(Restore, SaysWhenThereIsNothingToRestore) {
  EXPECT_EQ(restore(),
            (Outcome{1, lines("<3> Nothing to restore: no @.earlier\n")}));
  // Without the folder the restore looks for "@.old" instead of a set, hence the different line.
  fs::remove_all(where.folder);
  EXPECT_EQ(restore(),
            (Outcome{1, lines("<3> Nothing to restore: no @ and no @.old\n")}));
}

// A cut while an upgrade made its set, before it kept anything, leaves a
// set with no document, its record written or not: the tree is the earlier
// one, and --restore removes the set (a dry run only says so).
TEST_F(Restore, ASetThatKeepsNoDocumentGoes) {
  const std::vector<FileState> before = state_of(where.folder);
  const std::string set = where.folder + ".earlier";
  // A real upgrade supplies a genuine record, and the restore after it puts the earlier tree back;
  // only then is a set without documents built by hand.
  ASSERT_EQ(upgrade().status, 0);
  const std::string record = read_file(set + "/upgrade");
  ASSERT_EQ(restore().status, 0);
  const std::string nothing =
      lines("<3> Nothing to restore: @.earlier keeps no document\n");
  for (const std::string &text : {record, std::string()}) {
    SCOPED_TRACE(text.empty() ? "record unwritten" : "record written");
    fs::create_directories(set + "/netsend");
    // The modes are set explicitly because those of new folders and files depend on the umask, and
    // a set open to others is refused before its contents are looked at.
    ASSERT_EQ(chmod(set.c_str(), 0700), 0);
    ASSERT_EQ(chmod((set + "/netsend").c_str(), 0700), 0);
    tree.write("sonorel.earlier/upgrade", text);
    ASSERT_EQ(chmod((set + "/upgrade").c_str(), 0600), 0);
    where.writes = run_writes::recorded;
    // The dry run returns 1, not 2, even though it names a removal: 2 is for a run that would
    // restore something.
    EXPECT_EQ(restore(),
              (Outcome{1, lines("<6> Would remove @.earlier\n") + nothing}));
    EXPECT_TRUE(exists(set));
    where.writes = run_writes::made;
    // The real run prints only the reason. Its removal of the set is why the loop builds the set
    // anew each time.
    EXPECT_EQ(restore(), (Outcome{1, nothing}));
    EXPECT_FALSE(exists(set));
    EXPECT_EQ(state_of(where.folder), before);
  }
}

TEST_F(Restore, RefusesASetItCannotTrust) {
  ASSERT_EQ(upgrade().status, 0);
  const std::string set = where.folder + ".earlier";
  // Group access alone is enough for refusal: 0750 fails where 0700 is accepted.
  ASSERT_EQ(chmod(set.c_str(), 0750), 0);
  EXPECT_EQ(restore(), (Outcome{1, lines("<3> Failed to open folder "
                                         "@.earlier: Operation not "
                                         "permitted\n")}));
  ASSERT_EQ(chmod(set.c_str(), 0700), 0);
  // A second hard link lets the kept file be changed through a name outside the set. The refusal
  // prints its cause first and then the line for the whole restore.
  ASSERT_EQ(link((set + "/conf.json").c_str(), tree.path("spare").c_str()), 0);
  EXPECT_EQ(restore(),
            (Outcome{1, lines("<3> Failed to read @.earlier/conf.json: more "
                              "than one link\n<3> Failed to restore @\n")}));
  ASSERT_EQ(unlink(tree.path("spare").c_str()), 0);
  // With both obstacles gone the same set restores, so neither refusal used it up or damaged it.
  EXPECT_EQ(restore().status, 0);
}

// A dry run names what --restore would put back and writes nothing; the
// restore after it does exactly that.
TEST_F(Restore, ADryRunForetellsTheRestore) {
  const std::vector<FileState> before = state_of(where.folder);
  ASSERT_EQ(upgrade().status, 0);
  const std::vector<FileState> upgraded = state_of(where.folder);
  const std::vector<FileState> kept = state_of(where.folder + ".earlier");
  where.writes = run_writes::recorded;
  // The order is part of the expectation: conf.json, the send streams, the receive documents, then
  // what is left, and the removal of the set last.
  EXPECT_EQ(restore(), (Outcome{2, lines("<6> Would restore @/conf.json\n"
                                         "<6> Would restore @/netsend/a.json\n"
                                         "<6> Would restore @/netrecv/r.json\n"
                                         "<6> Would leave @/netsend/z.json: "
                                         "not in @.earlier\n"
                                         "<6> Would remove @.earlier\n")}));
  EXPECT_EQ(state_of(where.folder), upgraded);
  EXPECT_EQ(state_of(where.folder + ".earlier"), kept);
  where.writes = run_writes::made;
  ASSERT_EQ(restore(), (Outcome{0, lines(restored_3)}));
  EXPECT_EQ(state_of(where.folder), before);
  where.writes = run_writes::recorded;
  // A dry run with no set fails with 1 just as a real one does, so 2 always means there is work to
  // do.
  EXPECT_EQ(restore(),
            (Outcome{1, lines("<3> Nothing to restore: no @.earlier\n")}));
}

TEST_F(Restore, ADryRunForetellsMovingBack) {
  tree.write("sonorel/conf.json", R"({"DeviceInfo": {}, "Registered": {}})");
  ASSERT_EQ(upgrade().status, 0);
  ASSERT_TRUE(exists(where.folder + ".old"));
  where.writes = run_writes::recorded;
  // Only the move is foretold: no documents are listed, since the folder comes back whole.
  EXPECT_EQ(restore(), (Outcome{2, lines("<6> Would move @.old back to @\n")}));
  EXPECT_TRUE(exists(where.folder + ".old"));
  EXPECT_FALSE(exists(where.folder));
}

// A dry run of an upgrade leaves the set as it found it: none, or the
// first run's.
TEST_F(Restore, ADryUpgradeKeepsNothing) {
  where.writes = run_writes::recorded;
  // Status 2 shows the dry upgrade had documents to store, so the missing set is not due to a lack
  // of work.
  ASSERT_EQ(upgrade().status, 2);
  EXPECT_FALSE(exists(where.folder + ".earlier"));
  where.writes = run_writes::made;
  ASSERT_EQ(upgrade().status, 0);
  const std::vector<FileState> kept = state_of(where.folder + ".earlier");
  where.writes = run_writes::recorded;
  where.release = "10.0";         // another upgrade would drop the set
  ASSERT_EQ(upgrade().status, 0); // the documents are upgraded already
  EXPECT_EQ(state_of(where.folder + ".earlier"), kept);
}

// Fits `run_restore` to the plain function pointer and `void *` that `in_private_mounts` takes.
int restore_in(void *where) {
  return run_restore(*static_cast<const target *>(where));
}

// A restore that fails part way leaves every document upgraded or
// restored, and its set; the next one finishes.
TEST_F(Restore, ASecondRestoreFinishesTheJob) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a read-only mount";
  const std::vector<FileState> before = state_of(where.folder);
  ASSERT_EQ(upgrade().status, 0);
  const std::vector<FileState> upgraded = state_of(where.folder);
  {
    // The block ends this capture before `restore` below starts one of its own.
    StdoutCapture out;
    ASSERT_EQ(
        in_private_mounts({where.folder + "/netsend"}, restore_in, &where), 1);
    const std::string text = out.text();
    EXPECT_NE(text.find("<3> Failed to restore"), std::string::npos) << text;
  }
  // Each file must equal one of the two snapshots in full, so half-written text, or restored text
  // with the upgraded mode, would fail.
  for (const FileState &file : state_of(where.folder)) {
    const bool either =
        std::find(before.begin(), before.end(), file) != before.end() ||
        std::find(upgraded.begin(), upgraded.end(), file) != upgraded.end();
    EXPECT_TRUE(either) << file.path;
  }
  // The kept copy must outlive the failure, as the tree still lacks the earlier a.json and nothing
  // else holds it.
  EXPECT_TRUE(exists(where.folder + ".earlier/netsend/a.json"));
  // The count is 3 whatever the first attempt managed, because the second works through the whole
  // set again.
  EXPECT_EQ(restore(), (Outcome{0, lines(restored_3)}));
  EXPECT_EQ(state_of(where.folder), before);
}

// Runs in a forked child: the hard limit is lowered too, and must not stay on the test process.
int restore_with_few_descriptors(void *where) {
  const rlimit few{32, 32}; // a window of 10 temporary files
  // 255 cannot be mistaken for a status of `run_restore`, which is 0, 1 or 2.
  if (setrlimit(RLIMIT_NOFILE, &few) != 0)
    return 255;
  const int status = run_restore(*static_cast<const target *>(where));
  // The child leaves through `_exit`, which does not flush stdio, so buffered lines would be lost
  // without this.
  std::fflush(stdout);
  return status;
}

// More documents than the window holds open: the restore settles the
// window as it fills, as a run does.
TEST_F(Restore, MoreDocumentsThanItsWindow) {
  // None of s0 to s29 has a source in r.json, yet each is upgraded. With a.json that makes 31 kept
  // streams, and with conf.json and r.json 33 documents.
  for (int i = 0; i < 30; ++i)
    tree.write("sonorel/netsend/s" + std::to_string(i) + ".json",
               loopback_stream);
  const std::vector<FileState> before = state_of(where.folder);
  ASSERT_EQ(upgrade().status, 0);
  ASSERT_EQ(list_folder(where.folder + ".earlier/netsend").size(), 31u);
  // Text still buffered at the fork would be copied into the child and printed a second time.
  std::fflush(stdout);
  int status = 0;
  std::string text;
  {
    StdoutCapture out;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // `_exit` keeps the child from running the destructors and exit handlers of the test process,
    // whose temporary tree is still in use.
    if (child == 0)
      _exit(restore_with_few_descriptors(&where));
    // Waits before reading the capture, so that the child's output is complete.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    text = out.text();
  }
  // The exit status means something only if the child was not ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_EQ(text, lines("<5> Restored 33 documents of @ as they were before "
                        "the upgrade by release 9.9\n"));
  EXPECT_EQ(state_of(where.folder), before);
}

} // namespace

namespace {

// The set belongs to the release that made it. After a first upgrade by
// release 9.9, a second run: of the same release or another, with the
// first run's prefixes or others, over a tree where it keeps nothing or
// one new earlier document. Its dry run says what it will do to the set,
// and leaves it; the real run then does that.
class SetLifetime : public Restore {
protected:
  // As `upgrade`, but with the prefixes chosen by the case, since the record must show which run's
  // prefixes it holds.
  Outcome upgrade_with(const char *old_prefix, const char *new_prefix) {
    const char *argv[] = {"sonorel-upgrade", old_prefix, new_prefix};
    StdoutCapture out;
    const int status = run_upgrade(where, 3, argv);
    return {status, out.text()};
  }
};

TEST_F(SetLifetime, OnlyAnotherReleaseThatKeepsReplacesTheSet) {
  // `keeps` adds a document that is not yet upgraded before the second run. `dry` holds its
  // expected lines with "@" for the folder, and `made_by` is the release the record must name
  // afterwards.
  struct Case {
    const char *name;
    const char *release;
    const char *old_prefix;
    bool keeps;
    Outcome dry;
    std::vector<std::string> set_after; // the set's entries, "" the folder's
    const char *made_by;
  };
  const std::vector<std::string> first{"conf.json", "netrecv/r.json",
                                       "netsend/a.json", "upgrade"};
  const std::vector<std::string> added{"conf.json", "netrecv/r.json",
                                       "netsend/a.json", "netsend/c.json",
                                       "upgrade"};
  // A replaced set holds c.json alone: the other documents were upgraded by the first run, so the
  // second has nothing of theirs to keep.
  const std::vector<std::string> replaced{"netsend/c.json", "upgrade"};
  const std::string store_c = "<6> Would store @/netsend/c.json\n";
  const std::string replace =
      "<6> Would replace @.earlier, kept by release 9.9\n";
  // The expected replacement appears only where another release also has something to keep. Other
  // prefixes, or another release with nothing to keep, leave the first set standing.
  const Case cases[] = {
      {"same release, same prefixes, nothing kept",
       "9.9",
       "/nonexistent-old",
       false,
       {0, ""},
       first,
       "9.9"},
      {"same release, other prefixes, nothing kept",
       "9.9",
       "/slot/old",
       false,
       {0, ""},
       first,
       "9.9"},
      {"other release, nothing kept",
       "10.0",
       "/slot/old",
       false,
       {0, ""},
       first,
       "9.9"},
      {"same release, same prefixes, keeps",
       "9.9",
       "/nonexistent-old",
       true,
       {2, store_c},
       added,
       "9.9"},
      {"same release, other prefixes, keeps",
       "9.9",
       "/slot/old",
       true,
       {2, store_c},
       added,
       "9.9"},
      {"other release, same prefixes, keeps",
       "10.0",
       "/nonexistent-old",
       true,
       {2, replace + store_c},
       replaced,
       "10.0"},
      {"other release, other prefixes, keeps",
       "10.0",
       "/slot/old",
       true,
       {2, replace + store_c},
       replaced,
       "10.0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves every case, so what the last case left is cleared and the release set
    // back before the first upgrade is repeated.
    fs::remove_all(where.folder + ".earlier");
    fs::remove(where.folder + "/netsend/c.json");
    where.release = "9.9";
    SetUp();
    ASSERT_EQ(upgrade().status, 0);
    // Written after the first upgrade, so it is the one earlier document the second run finds.
    if (c.keeps)
      tree.write("sonorel/netsend/c.json",
                 R"({"Profile": "default", "Source": {"Type": "alsa"}})");
    const std::vector<FileState> tree_before = state_of(where.folder);
    const std::vector<FileState> set_before =
        state_of(where.folder + ".earlier");
    where.release = c.release;
    where.writes = run_writes::recorded;
    // The dry run goes first, and the two checks after it show that the real run starts from the
    // same tree and set.
    EXPECT_EQ(upgrade_with(c.old_prefix, "/nonexistent-new"),
              (Outcome{c.dry.status, lines(c.dry.lines)}));
    EXPECT_EQ(state_of(where.folder), tree_before);
    EXPECT_EQ(state_of(where.folder + ".earlier"), set_before);
    where.writes = run_writes::made;
    EXPECT_EQ(upgrade_with(c.old_prefix, "/nonexistent-new"), (Outcome{0, ""}));
    std::vector<std::string> entries;
    // The snapshot lists files only, so a folder left empty in the set would not show up here.
    for (const FileState &file : state_of(where.folder + ".earlier"))
      entries.push_back(file.path);
    EXPECT_EQ(entries, c.set_after);
    EXPECT_NE(read_file(where.folder + ".earlier/upgrade")
                  .find(std::string("\"Release\": \"") + c.made_by + "\""),
              std::string::npos);
    // Comparing with a `std::string` compares the text, not the pointers. A set still owned by 9.9
    // must name "/nonexistent-old" even if the second run was given "/slot/old"; a set made by
    // 10.0 names the prefix of that second run.
    EXPECT_NE(read_file(where.folder + ".earlier/upgrade")
                  .find(c.made_by == std::string("9.9") ? "/nonexistent-old"
                                                        : c.old_prefix),
              std::string::npos)
        << "the record keeps the first run's prefixes";
    // Checked in each case, so neither replacing a set nor adding to one may leave this entry
    // beside the folder.
    EXPECT_FALSE(exists(tree.path(".sonorel.earlier.dropped")));
  }
}

// Where keeping would fail, the dry run fails the same way, with the same
// lines; neither changes anything.
TEST_F(SetLifetime, ADryRunStopsWhereKeepingStops) {
  // `make` puts an obstacle where the set would go. The lambdas capture nothing, so they convert
  // to a plain function pointer.
  struct Case {
    const char *name;
    void (*make)(const TempTree &t);
  };
  const Case cases[] = {
      {"a folder open to others",
       [](const TempTree &t) {
         t.mkdir("sonorel.earlier");
         (void)chmod(t.path("sonorel.earlier").c_str(), 0755);
       }},
      {"a plain file",
       [](const TempTree &t) { t.write("sonorel.earlier", ""); }},
      {"a link to a private folder",
       [](const TempTree &t) {
         // The target is private, with mode 0700, so it is the link itself that must cause the
         // refusal and not the folder's mode.
         t.mkdir("private");
         (void)chmod(t.path("private").c_str(), 0700);
         ASSERT_EQ(symlink(t.path("private").c_str(),
                           t.path("sonorel.earlier").c_str()),
                   0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // On a symlink this removes the link and not its target, which is why "private" is removed
    // separately at the end of the loop.
    fs::remove_all(where.folder + ".earlier");
    SetUp();
    c.make(tree);
    const std::vector<FileState> before = state_of(where.folder);
    where.writes = run_writes::recorded;
    // Dry before real: if the dry run changed the obstacle or the tree, the real run would meet
    // something else and the outcomes could differ.
    const Outcome dry = upgrade();
    where.writes = run_writes::made;
    const Outcome made = upgrade();
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.lines.find("<3> Failed to keep earlier documents in"),
              std::string::npos)
        << made.lines;
    // Equal outcomes mean the dry run also returns 1, not the 2 of a run that found work, and
    // prints no "Would store" lines.
    EXPECT_EQ(dry, made);
    EXPECT_EQ(state_of(where.folder), before);
    fs::remove_all(tree.path("private"));
  }
}

} // namespace

namespace {

// What the set keeps is read by what it holds, bounded as a load is, not
// by the size it claims: a kept file grown sparse to 8 GiB (through a
// descriptor held across the upgrade) fails the restore and its dry run
// with a line, and nothing changes.
TEST_F(Restore, AKeptFileTooLargeFailsWithALine) {
  ASSERT_EQ(upgrade().status, 0);
  const std::string kept = where.folder + ".earlier/netsend/a.json";
  // 8 shifted by 30 is 8589934592 bytes. The shift is done in `off_t` because the result does not
  // fit a 32-bit int.
  ASSERT_EQ(truncate(kept.c_str(), off_t{8} << 30), 0) << strerror(errno);
  const std::vector<FileState> upgraded = state_of(where.folder);
  const std::string failed =
      lines("<3> Failed to read @.earlier/netsend/a.json: larger than a "
            "document may be\n<3> Failed to restore @\n");
  for (const run_writes writes : {run_writes::recorded, run_writes::made}) {
    where.writes = writes;
    // The match is exact, so the dry run may not print "Would restore" for conf.json, although
    // that document comes before a.json.
    EXPECT_EQ(restore(), (Outcome{1, failed}));
    // In the real run conf.json must stay upgraded as well: one unreadable kept file stops the
    // commit of them all.
    EXPECT_EQ(state_of(where.folder), upgraded);
    EXPECT_TRUE(exists(kept));
  }
}

} // namespace

namespace {

// With no set, a folder moved aside beside a configuration folder made
// again is named, and left as it is.
TEST_F(Restore, NamesAFolderMovedAsideThatItLeaves) {
  tree.write("sonorel.old/conf.json", "{}");
  const std::vector<FileState> before = state_of(tree.path("sonorel.old"));
  // Both modes share this outcome, status 1 included: a folder that is only pointed out does not
  // count as work for a dry run.
  const Outcome expected{
      1, lines("<3> Nothing to restore: no @.earlier\n"
               "<3> Found @.old beside @: left as it is, since a restore "
               "moves it back only where @ is missing\n")};
  for (const run_writes writes : {run_writes::recorded, run_writes::made}) {
    where.writes = writes;
    EXPECT_EQ(restore(), expected);
    EXPECT_EQ(state_of(tree.path("sonorel.old")), before);
  }
}

} // namespace
