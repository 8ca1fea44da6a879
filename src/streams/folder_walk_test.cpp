/*
 * Runs the netsend and netrecv steps on temporary trees and compares the exact lines they print,
 * along with the documents and names left behind where those matter. StreamWalk is instantiated
 * once per WalkCase, so each test body covers both steps through GetParam(). Plain tests fill the
 * folder and call run(); those that need special mounts run the step in a child through
 * run_in_child, and the last one goes through run_upgrade to see the driver's line as well.
 */
#include "streams/folder_walk.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver.hpp"
#include "streams/netrecv.hpp"
#include "streams/netsend.hpp"
#include "support/capture.hpp"
#include "support/document_case.hpp"
#include "support/steps.hpp"
#include "support/tree.hpp"

namespace {

// One folder-walking step with a document it upgrades and one it cannot load.
struct WalkCase {
  const char *name;
  const char *folder;
  Step step;
  // Text the step must really change: its conversion to `stored` is what tells a visited document
  // from one the walk never reached.
  const char *changing;
  const char *stored;
  const char *load_line; // for "broken.json", "{path}" standing for its path
  const char *driver_line;
};

void PrintTo(const WalkCase &c, std::ostream *out) { *out << c.name; }

// The object is cut off after its comma, so parsing fails at the end of the input, as both load
// lines expect.
const char broken[] = "{\"Profile\": \"default\",";

class StreamWalk : public testing::TestWithParam<WalkCase> {
protected:
  StreamWalk()
      : where(test_target(tree)),
        folder(where.folder + "/" + GetParam().folder),
        relative(std::string("sonorel/") + GetParam().folder) {}

  // The capture lasts only for this call, and the text is taken before it ends, so later assertion
  // output cannot mix with the step's lines.
  bool run(std::string *printed) {
    StdoutCapture out;
    const bool ok = GetParam().step(where);
    *printed = out.text();
    return ok;
  }

  // Text alone would miss a file rewritten with the same bytes, so the modification time is
  // compared too. This works only for files that carry that fixed time from the start.
  void expect_untouched(const std::string &name, const std::string &text) {
    const std::string path = folder + "/" + name;
    EXPECT_EQ(read_file(path), text) << name;
    EXPECT_EQ(stat_of(path).st_mtime, 978307200) << name << " rewritten";
  }

  // Members are initialized in declaration order: `where` is built from `tree`, and `folder` from
  // `where`, so these must stay in this order.
  TempTree tree;
  const target where;
  const std::string folder;
  const std::string relative;
};

TEST_P(StreamWalk, MissingFolderIsNothingToDo) {
  // The configuration folder exists and only the stream folder is absent, which exercises the
  // ENOENT branch rather than the early return for a missing root.
  tree.mkdir("sonorel");
  std::string printed;
  EXPECT_TRUE(run(&printed));
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(exists(folder));
}

TEST_P(StreamWalk, EmptyFolderIsNothingToDo) {
  tree.mkdir(relative);
  std::string printed;
  EXPECT_TRUE(run(&printed));
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(list_folder(folder).empty());
}

TEST_P(StreamWalk, OnlyJsonFilesTakePart) {
  // Each of these holds text that cannot be loaded, so picking up even one would make the step
  // fail and print.
  const std::vector<std::string> others = {"notes.txt", "a.json.bak", "b.JSON",
                                           "c.json~", "json"};
  for (const auto &name : others)
    tree.write(relative + "/" + name, broken);
  // A directory whose name does end in ".json" must be passed over silently as well.
  tree.mkdir(relative + "/folder.json");
  std::string printed;
  EXPECT_TRUE(run(&printed));
  EXPECT_EQ(printed, "");
  for (const auto &name : others)
    expect_untouched(name, broken);
}

TEST_P(StreamWalk, UnlistableFolderFails) {
  // A regular file takes the folder's place, so opening gives ENOTDIR; only ENOENT counts as
  // nothing to do.
  tree.write(relative, "");
  std::string printed;
  EXPECT_FALSE(run(&printed));
  EXPECT_EQ(printed,
            "<3> Failed to open folder " + folder + ": Not a directory\n");
}

// Documents are visited in name order and the walk stops at the first one
// that fails: what was stored before stays, the rest is untouched.
TEST_P(StreamWalk, FailingDocumentEndsTheWalk) {
  tree.write(relative + "/a.json", GetParam().changing);
  tree.write(relative + "/b.json", broken);
  // Convertible on purpose: had the walk gone on past b.json, this text would have changed.
  tree.write(relative + "/c.json", GetParam().changing);
  std::string printed;
  EXPECT_FALSE(run(&printed));
  EXPECT_EQ(printed,
            with_paths(GetParam().load_line, folder, folder + "/b.json") +
                "<3> Failed to iterate through all files in " + folder + "\n");
  EXPECT_EQ(read_file(folder + "/a.json"), GetParam().stored);
  expect_untouched("b.json", broken);
  expect_untouched("c.json", GetParam().changing);
  EXPECT_EQ(list_folder(folder),
            (std::vector<std::string>{"a.json", "b.json", "c.json"}));
}

struct StepRun {
  Step step;
  const target *where;
};

// The result is inverted: the child returns 0 when the step failed, so the tests expecting 0 from
// in_private_mounts are expecting a failed step.
int run_in_child(void *context) {
  const auto *run = static_cast<const StepRun *>(context);
  return run->step(*run->where) ? 1 : 0;
}

// A read-only folder makes the durable replace fail as root, too.
TEST_P(StreamWalk, StoreFailureEndsTheWalk) {
  tree.write(relative + "/a.json", GetParam().changing);
  StepRun run{GetParam().step, &where};
  StdoutCapture out;
  EXPECT_EQ(in_private_mounts({folder}, run_in_child, &run), 0);
  EXPECT_EQ(out.text(), "<3> Failed to create a temporary file for " + folder +
                            "/a.json: Read-only file system\n" +
                            "<3> Failed to store " + folder + "/a.json\n" +
                            "<3> Failed to iterate through all files in " +
                            folder + "\n");
  expect_untouched("a.json", GetParam().changing);
  // The exact listing also shows that no temporary file stays behind after the failed store.
  EXPECT_EQ(list_folder(folder), std::vector<std::string>{"a.json"});
}

// The documents of a walk are committed together. When a store fails then,
// the trail and the tree are those of storing one document at a time: the
// documents before it are stored, it and the later ones are not, and a later
// document's own failure, which a walk that stopped at once would never have
// met, is not reported.
TEST_P(StreamWalk, FailedCommitIsReportedInsteadOfALaterFailure) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mount namespaces need root";
  struct Case {
    const char *name;
    bool later_broken; // d.json cannot be loaded
  } cases[] = {{"CommitAtTheEnd", false}, {"CommitBeforeALaterFailure", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Written again in each round, because the first round leaves a.json converted and the second
    // needs it in its old form.
    for (const char *name : {"a.json", "b.json", "c.json"})
      tree.write(relative + "/" + name, GetParam().changing);
    tree.write(relative + "/d.json",
               c.later_broken ? broken : GetParam().changing);
    StepRun run{GetParam().step, &where};
    StdoutCapture out;
    // Renaming over a mount point fails, after staging worked.
    EXPECT_EQ(in_private_mounts({folder + "/b.json"}, run_in_child, &run), 0);
    // The same text is expected in both rounds. In the second, d.json fails to load while a, b and
    // c are staged; the commit then fails at b.json, and d.json's load line must not appear.
    EXPECT_EQ(out.text(), "<3> Failed to rename the temporary file of " +
                              folder + "/b.json: Device or resource busy\n" +
                              "<3> Failed to store " + folder + "/b.json\n" +
                              "<3> Failed to iterate through all files in " +
                              folder + "\n");
    EXPECT_EQ(read_file(folder + "/a.json"), GetParam().stored);
    expect_untouched("b.json", GetParam().changing);
    expect_untouched("c.json", GetParam().changing);
    EXPECT_EQ(
        list_folder(folder),
        (std::vector<std::string>{"a.json", "b.json", "c.json", "d.json"}));
  }
}

TEST_P(StreamWalk, DriverEndsTheTrail) {
  tree.write(relative + "/b.json", broken);
  // Neither prefix exists, so the refusal for an old configuration without a new one does not
  // apply and the run reaches the steps.
  const char *const argv[] = {"sonorel-upgrade", "/nonexistent-old",
                              "/nonexistent-new"};
  StdoutCapture out;
  const int status = run_upgrade(where, 3, argv);
  // Three layers in order: the cause from loading, the walk's line, then the driver's line for the
  // step.
  EXPECT_EQ(out.text(),
            with_paths(GetParam().load_line, folder, folder + "/b.json") +
                "<3> Failed to iterate through all files in " + folder + "\n" +
                GetParam().driver_line);
  EXPECT_EQ(status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StreamWalk,
    testing::Values(
        WalkCase{"Netsend", "netsend", run_netsend, R"({"Profile": "default"})",
                 "{\n  \"Profile\": \"normal\"\n}",
                 "<3> Failed loading netsend '{path}': string or '}' "
                 "expected near end of file\n",
                 "<3> Failed upgrading netsend conf file(s)\n"},
        WalkCase{"Netrecv", "netrecv", run_netrecv,
                 R"({"Sink": 1, "Sources": {}})", "{\n  \"Sources\": {}\n}",
                 "<3> Failed loading netrecv '{path}': string or '}' "
                 "expected near end of file\n",
                 "<3> Failed upgrading netrecv conf file(s)\n"}),
    [](const testing::TestParamInfo<WalkCase> &info) {
      // The name becomes part of the test's name, where googletest accepts only letters, digits
      // and underscores, and it must be unique within the suite.
      return std::string(info.param.name);
    });

} // namespace
