#include "driver/driver.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/capture.hpp"
#include "support/tree.hpp"
#include "util/kb/kitbox.hpp"

namespace {

const char managed_conf[] =
    R"({"DeviceInfo": {"Manager": "m"}, "Registered": {}, "Version": 1})";
const char managed_conf_upgraded[] = R"({"DeviceInfo": {"Manager": "m"},
  "Registered": {"HOLVAAudio": {"LoopbackId": 0, "User": "streamer", "OmitMacSrcId": false}}})";

struct Outcome {
  int status;
  std::string lines;
};

Outcome run(const target &where, std::vector<std::string> args) {
  std::vector<const char *> argv{"sonorel-upgrade"};
  for (const std::string &arg : args)
    argv.push_back(arg.c_str());
  StdoutCapture out;
  int status = run_upgrade(where, static_cast<int>(argv.size()), argv.data());
  return {status, out.text()};
}

class DriverTest : public testing::Test {
protected:
  TempTree tree;
  target where = test_target(tree);
  // Prefixes below the tree: the guard appends the configuration folder.
  std::string old_prefix = tree.path("old"), new_prefix = tree.path("new");
  std::string old_path = old_prefix + where.folder;
  std::string new_path = new_prefix + where.folder;
};

TEST_F(DriverTest, FewerThanTwoArgumentsTouchNothing) {
  tree.write("sonorel/conf.json", managed_conf);
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{old_prefix}}) {
    Outcome r = run(where, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.lines,
        "<3> Expected two arguments: the old and the new directory prefix\n");
    EXPECT_EQ(read_file(tree.path("sonorel/conf.json")), managed_conf);
  }
}

TEST_F(DriverTest, GuardRefusesOldLayoutWithoutNewOne) {
  tree.write("sonorel/conf.json", managed_conf);
  tree.mkdir(old_path.substr(tree.root().size() + 1));
  Outcome r = run(where, {old_prefix, new_prefix, "ignored"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines, "<3> Found unsupported old path. Make sure upgrade from a "
                     "newer intermediate LTS version\n");
  EXPECT_EQ(read_file(tree.path("sonorel/conf.json")), managed_conf);
}

TEST_F(DriverTest, GuardPasses) {
  struct Case {
    bool old_exists, new_exists;
  } cases[] = {{false, false}, {false, true}, {true, true}};
  for (const Case &c : cases) {
    if (c.old_exists)
      tree.mkdir(old_path.substr(tree.root().size() + 1));
    if (c.new_exists)
      tree.mkdir(new_path.substr(tree.root().size() + 1));
    EXPECT_FALSE(check_old_path(where, old_prefix.c_str(), new_prefix.c_str()))
        << c.old_exists << c.new_exists;
  }
  tree.mkdir(old_path.substr(tree.root().size() + 1));
  EXPECT_FALSE(check_old_path(where, old_prefix.c_str(), old_prefix.c_str()));
}

TEST_F(DriverTest, ManagedUpgradeIsSilent) {
  tree.write("sonorel/conf.json", managed_conf);
  Outcome r = run(where, {old_prefix, new_prefix});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, "");
  EXPECT_EQ(read_file(tree.path("sonorel/conf.json")),
            stored_form(managed_conf_upgraded));
}

TEST_F(DriverTest, ConfFailureTrail) {
  tree.write("sonorel/conf.json", "{");
  Outcome r = run(where, {old_prefix, new_prefix});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines, "<3> Failed loading file: string or '}' expected near "
                     "end of file\n"
                     "<3> Failed upgrading sonorel conf file\n");
}

TEST_F(DriverTest, UnmanagedEndsEarly) {
  tree.write("sonorel/conf.json", R"({"DeviceInfo": {}, "Registered": {}})");
  tree.write("sonorel/netsend/a.json", R"({"Profile": "default"})");
  Outcome r = run(where, {old_prefix, new_prefix});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, "<5> Moved " + where.folder + " aside to " + where.folder +
                         ".old: it names no Manager\n");
  EXPECT_FALSE(exists(where.folder));
  EXPECT_EQ(read_file(tree.path("sonorel.old/netsend/a.json")),
            R"({"Profile": "default"})");
}

TEST_F(DriverTest, FailedMoveTrail) {
  tree.write("sonorel/conf.json", R"({"DeviceInfo": {}, "Registered": {}})");
  tree.write("sonorel.old/keep", "");
  Outcome r = run(where, {old_prefix, new_prefix});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines, "<3> Failed to rename " + where.folder +
                         ": Directory not empty\n"
                         "<3> Failed to remove config directory\n"
                         "<3> Failed upgrading sonorel conf file\n");
}

const char loopback_stream[] = R"({"Profile": "default", "Enabled": true,
  "Source": {"Type": "alsa", "Device": "hw:0"}, "Sinks": [{"Address": "localhost"}]})";

TEST_F(DriverTest, LocalPlayFailureTrail) {
  tree.write("sonorel/conf.json", managed_conf);
  tree.write("sonorel/netsend/a.json", R"({"Profile": "default"})");
  tree.write("sonorel/netrecv/r.json", R"({"Sources": {"a": {}}})");
  Outcome r = run(where, {old_prefix, new_prefix});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines, "<3> Failed unpacking Source in '" + where.folder +
                         "/netsend/a.json'\n"
                         "<3> Failed to iterate and detect all localplay only "
                         "sources\n"
                         "<3> Failed upgrading the local play sources\n");
  // The earlier steps' stores stay.
  EXPECT_EQ(read_file(tree.path("sonorel/netsend/a.json")),
            stored_form(R"({"Profile": "normal"})"));
  EXPECT_EQ(read_file(tree.path("sonorel/netrecv/r.json")),
            stored_form(R"({"Sources": {"a": {"Enabled": true}}})"));
}

TEST_F(DriverTest, ReceiveFailureSkipsLocalPlay) {
  tree.write("sonorel/conf.json", managed_conf);
  tree.write("sonorel/netsend/a.json", loopback_stream);
  tree.write("sonorel/netrecv/a.json", R"({"Sources": {"a": {}}})");
  tree.write("sonorel/netrecv/b.json",
             R"({"Sources": {"x": "not an object"}})");
  Outcome r = run(where, {old_prefix, new_prefix});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines, "<3> Failed to insert Enabled\n"
                     "<3> Failed to iterate through all files in " +
                         where.folder +
                         "/netrecv\n"
                         "<3> Failed upgrading netrecv conf file(s)\n");
  // Upgraded by the network-send step, but not converted.
  EXPECT_EQ(read_file(tree.path("sonorel/netsend/a.json")),
            stored_form(R"({"Profile": "normal", "Enabled": true,
  "Source": {"Type": "alsa", "Device": "hw:0"}, "Sinks": [{"Address": "localhost"}]})"));
}

TEST_F(DriverTest, MissingConfStillRunsStreamSteps) {
  tree.write("sonorel/netsend/a.json", R"({"Profile": "minimal"})");
  Outcome r = run(where, {old_prefix, new_prefix});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, "");
  EXPECT_FALSE(exists(tree.path("sonorel/conf.json")));
  EXPECT_EQ(read_file(tree.path("sonorel/netsend/a.json")),
            stored_form(R"({"Profile": "ultra-low"})"));
}

// Leftovers of a run that was cut short, in every folder the steps write.
TEST_F(DriverTest, RemovesLeftoverTemporaryFilesBeforeTheSteps) {
  tree.write("sonorel/conf.json", managed_conf);
  for (const std::string &leftover :
       {"sonorel/" + kb_temp_name("conf.json", 1),
        "sonorel/netsend/" + kb_temp_name("a.json", 2),
        "sonorel/netrecv/" + kb_temp_name("r.json", 3)})
    tree.write(leftover, "{\"torn\": ");
  tree.write("sonorel/netsend/notes.kbtmp.Ab12Cd", "kept");
  Outcome r = run(where, {old_prefix, new_prefix});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, "");
  EXPECT_EQ(list_folder(where.folder),
            (std::vector<std::string>{"conf.json", "netrecv", "netsend"}));
  EXPECT_EQ(list_folder(where.folder + "/netsend"),
            std::vector<std::string>{"notes.kbtmp.Ab12Cd"});
  EXPECT_TRUE(list_folder(where.folder + "/netrecv").empty());
}

TEST_F(DriverTest, LeftoverIsNotCarriedIntoMovedAsideFolder) {
  tree.write("sonorel/conf.json", R"({"DeviceInfo": {}, "Registered": {}})");
  tree.write("sonorel/" + kb_temp_name("conf.json", 1), "{");
  Outcome r = run(where, {old_prefix, new_prefix});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(list_folder(where.folder + ".old"),
            std::vector<std::string>{"conf.json"});
}

// The sweep is housekeeping: the step's own trail tells what stopped it.
TEST_F(DriverTest, UnsweepableFolderKeepsTheStepsTrail) {
  tree.write("sonorel/conf.json", managed_conf);
  tree.write("sonorel/netsend", "not a folder");
  Outcome r = run(where, {old_prefix, new_prefix});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines, "<3> Failed to open folder " + where.folder +
                         "/netsend: Not a directory\n"
                         "<3> Failed upgrading netsend conf file(s)\n");
  EXPECT_EQ(read_file(tree.path("sonorel/conf.json")),
            stored_form(managed_conf_upgraded));
}

// A FIFO, or a link to a device, in place of a document ends the run
// instead of hanging it.
TEST_F(DriverTest, FifoOrTerminalInPlaceOfConfFails) {
  for (const char *kind : {"fifo", "device"}) {
    SCOPED_TRACE(kind);
    tree.write("sonorel/netsend/a.json", R"({"Profile": "minimal"})");
    const std::string conf = tree.path("sonorel/conf.json");
    std::remove(conf.c_str());
    if (std::string(kind) == "fifo")
      ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
    else
      ASSERT_EQ(symlink("/dev/null", conf.c_str()), 0);
    Outcome r = run(where, {old_prefix, new_prefix});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, "<3> Failed loading file: unable to open " + conf +
                           ": not a regular file\n"
                           "<3> Failed upgrading sonorel conf file\n");
    EXPECT_EQ(read_file(tree.path("sonorel/netsend/a.json")),
              R"({"Profile": "minimal"})");
  }
}

// Two runs started together: the second waits for the first, then finds
// the upgraded tree; both succeed and the tree is that of one run.
TEST_F(DriverTest, TwoRunsAtOnceLeaveTheTreeOfOne) {
  const std::pair<const char *, const char *> files[] = {
      {"sonorel/conf.json", managed_conf},
      {"sonorel/netsend/a.json",
       R"({"Profile": "default", "Enabled": true, "Source": {"Type": "alsa", "Device": "hw:1"}, "Sinks": [{"Address": "localhost"}]})"},
      {"sonorel/netsend/b.json", R"({"Profile": "minimal", "Source": {}})"},
      {"sonorel/netrecv/r.json",
       R"({"Sink": {}, "Sources": {"a": {"ValidateSrcId": true}}})"},
  };
  TempTree single;
  const target single_where = test_target(single);
  for (const auto &[name, text] : files) {
    tree.write(name, text);
    single.write(name, text);
  }
  const Outcome once = run(single_where, {old_prefix, new_prefix});
  ASSERT_EQ(once.status, 0) << once.lines;

  std::fflush(stdout);
  pid_t runs[2];
  for (pid_t &child : runs) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const char *const argv[] = {"sonorel-upgrade", "/nonexistent-old",
                                  "/nonexistent-new"};
      const int status = run_upgrade(where, 3, argv);
      std::fflush(stdout);
      _exit(status);
    }
  }
  StdoutCapture out;
  for (pid_t child : runs) {
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(snapshot(where.folder), snapshot(single_where.folder));
}

// The service account may write in the tree: a link it owns there is not
// followed (an entry that is no regular file, a document or folder that
// cannot be opened), while a link of root's or of this process keeps
// working. Changing a link's owner needs root.
TEST_F(DriverTest, LinksInsideTheTreeAreFollowedOnlyWhenTrusted) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a link another owner needs root";
  }
  const uid_t stranger = 4242;
  const std::string secret_text = R"({"Profile": "default", "Secret": "s"})";
  struct Case {
    const char *name;
    const char *link;   // relative to the tree
    const char *target; // relative to the tree
    bool foreign;
    int status;
    std::string lines;    // "@" stands for the configuration folder
    bool stream_upgraded; // sonorel/netsend/a.json
  };
  const Case cases[] = {
      {"ForeignStreamLink", "sonorel/netsend/x.json", "secret/x.json", true, 0,
       "", true},
      {"ForeignConfLink", "sonorel/conf.json", "secret/conf.json", true, 1,
       "<3> Failed loading file: unable to open @/conf.json: Permission "
       "denied\n<3> Failed upgrading sonorel conf file\n",
       false},
      {"ForeignFolderLink", "sonorel/netsend", "secret", true, 1,
       "<3> Failed to open folder @/netsend: Permission denied\n"
       "<3> Failed upgrading netsend conf file(s)\n",
       false},
      {"OwnStreamLink", "sonorel/netsend/x.json", "secret/x.json", false, 0, "",
       true},
      {"OwnFolderLink", "sonorel/netsend", "secret", false, 0, "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    const target at = test_target(t);
    t.write("sonorel/conf.json", managed_conf);
    t.write("secret/x.json", secret_text);
    t.write("secret/conf.json", managed_conf);
    const bool folder_link = std::string(c.link) == "sonorel/netsend";
    const std::string stream =
        folder_link ? "secret/a.json" : "sonorel/netsend/a.json";
    t.write(stream, R"({"Profile": "minimal"})");
    std::remove(t.path(c.link).c_str());
    ASSERT_EQ(symlink(t.path(c.target).c_str(), t.path(c.link).c_str()), 0);
    if (c.foreign) {
      ASSERT_EQ(lchown(t.path(c.link).c_str(), stranger, stranger), 0);
    }
    const auto outside_before = snapshot(t.path("secret"));

    Outcome r = run(at, {t.path("old"), t.path("new")});
    EXPECT_EQ(r.status, c.status);
    std::string lines = c.lines;
    if (const auto at_sign = lines.find('@'); at_sign != std::string::npos)
      lines.replace(at_sign, 1, at.folder);
    EXPECT_EQ(r.lines, lines);
    EXPECT_EQ(read_file(t.path("sonorel/netsend/a.json")),
              c.stream_upgraded ? R"({
  "Profile": "ultra-low"
})"
                                : R"({"Profile": "minimal"})");
    if (c.foreign) {
      EXPECT_EQ(snapshot(t.path("secret")), outside_before);
      struct stat link;
      ASSERT_EQ(lstat(t.path(c.link).c_str(), &link), 0);
      EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link was replaced";
    }
  }
}

// No file name can start a line of the trail: control characters print as
// C escapes, everything else as it is.
TEST_F(DriverTest, ControlCharactersInNamesPrintEscaped) {
  const std::string netsend = where.folder + "/netsend";
  const std::pair<std::string, std::string> names[] = {
      {"bad\n<0>x.json", "bad\\n<0>x.json"},
      {"\x1b[2Jy.json", "\\x1b[2Jy.json"},
      {"tab\there\x7f.json", "tab\\there\\x7f.json"},
      {"plain \\ name \xc3\xa9.json", "plain \\ name \xc3\xa9.json"},
  };
  for (const auto &[name, printed] : names) {
    SCOPED_TRACE(printed);
    TempTree t;
    const target at = test_target(t);
    t.write("sonorel/conf.json", managed_conf);
    t.write("sonorel/netsend/" + name, "{");
    Outcome r = run(at, {t.path("old"), t.path("new")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, "<3> Failed loading netsend '" + at.folder +
                           "/netsend/" + printed +
                           "': string or '}' expected near end of file\n"
                           "<3> Failed to iterate through all files in " +
                           at.folder +
                           "/netsend\n"
                           "<3> Failed upgrading netsend conf file(s)\n");
  }
}

} // namespace
