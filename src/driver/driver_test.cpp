#include "driver/driver.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/capture.hpp"
#include "support/tree.hpp"
#include "util/kb/listing.hpp"
#include "util/kb/owned.hpp"
#include "util/kb/text.hpp"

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

const char loopback_stream[] = R"({"Profile": "default", "Enabled": true,
  "Source": {"Type": "alsa", "Device": "hw:0"}, "Sinks": [{"Address": "localhost"}]})";

// One run of the whole upgrade over a fresh tree per case: what is there
// before, the arguments, and what the run prints and leaves. Every file of
// `before` that `after` does not name must keep its content.
struct Entry {
  enum kind_t { file, folder, fifo, link };
  std::string path; // below the tree
  std::string text; // a file's content, a link's target
  kind_t kind = file;
};

struct After {
  std::string path;                // below the tree
  std::optional<std::string> text; // nullopt: absent, with all below it
  bool stored = true;              // `text` is JSON, stored in stored form
};

struct RunCase {
  const char *name;
  std::vector<Entry> before;
  std::vector<std::string> args; // OLD and NEW stand for the prefixes
  int status;
  std::string lines; // "@" stands for the configuration folder
  std::vector<After> after;
  // Folders (below the tree, "@" as above) and every name they must hold.
  std::vector<std::pair<std::string, std::vector<std::string>>> listings = {};
  bool old_layout = false; // the guard's old configuration folder exists
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

const char unmanaged_conf[] = R"({"DeviceInfo": {}, "Registered": {}})";
const char guard_line[] = "<3> Found unsupported old path. Make sure upgrade "
                          "from a newer intermediate LTS version\n";
const char conf_line[] = "<3> Failed upgrading sonorel conf file\n";
const char netsend_line[] = "<3> Failed upgrading netsend conf file(s)\n";
const char moved_line[] = "<5> Moved @ aside to @.old: it names no Manager\n";

Entry conf(const char *text) { return {"sonorel/conf.json", text}; }
After upgraded_conf() { return {"sonorel/conf.json", managed_conf_upgraded}; }
After gone(std::string path) { return {std::move(path), std::nullopt}; }

// A stream document named `name` that does not parse, and the trail that
// prints its name as `printed`.
RunCase bad_name(const char *label, const std::string &name,
                 const std::string &printed) {
  return {label,
          {conf(managed_conf), {"sonorel/netsend/" + name, "{"}},
          {"OLD", "NEW"},
          1,
          "<3> Failed loading netsend '@/netsend/" + printed +
              "': string or '}' expected near end of file\n"
              "<3> Failed to iterate through all files in @/netsend\n" +
              netsend_line,
          {upgraded_conf()}};
}

const char too_few[] =
    "<3> Expected two arguments: the old and the new directory prefix\n";

const RunCase run_cases[] = {
    {"NoArguments", {conf(managed_conf)}, {}, 1, too_few, {}},
    {"OneArgument", {conf(managed_conf)}, {"OLD"}, 1, too_few, {}},
    {"GuardRefusesOldLayoutWithoutNewOne",
     {conf(managed_conf)},
     {"OLD", "NEW", "ignored"},
     1,
     guard_line,
     {},
     {},
     true},
    {"ManagedUpgradeIsSilent",
     {conf(managed_conf)},
     {"OLD", "NEW"},
     0,
     "",
     {upgraded_conf()}},
    {"ConfFailureTrail",
     {conf("{")},
     {"OLD", "NEW"},
     1,
     std::string("<3> Failed loading file: string or '}' expected near end of "
                 "file\n") +
         conf_line,
     {}},
    {"UnmanagedEndsEarly",
     {conf(unmanaged_conf),
      {"sonorel/netsend/a.json", R"({"Profile": "default"})"}},
     {"OLD", "NEW"},
     0,
     moved_line,
     {gone("sonorel"),
      {"sonorel.old/netsend/a.json", R"({"Profile": "default"})", false},
      {"sonorel.old/conf.json", unmanaged_conf, false}}},
    {"FailedMoveTrail",
     {conf(unmanaged_conf), {"sonorel.old/keep", ""}},
     {"OLD", "NEW"},
     1,
     std::string("<3> Found @.old from an earlier move aside: move it away or "
                 "remove it, then run again\n"
                 "<3> Failed to rename @: Directory not empty\n"
                 "<3> Failed to remove config directory\n") +
         conf_line,
     {}},
    {"LocalPlayFailureTrail",
     {conf(managed_conf),
      {"sonorel/netsend/a.json", R"({"Profile": "default"})"},
      {"sonorel/netrecv/r.json", R"({"Sources": {"a": {}}})"}},
     {"OLD", "NEW"},
     1,
     "<3> Failed unpacking Source in '@/netsend/a.json'\n"
     "<3> Failed to iterate and detect all localplay only sources\n"
     "<3> Failed upgrading the local play sources\n",
     // The earlier steps' stores stay.
     {upgraded_conf(),
      {"sonorel/netsend/a.json", R"({"Profile": "normal"})"},
      {"sonorel/netrecv/r.json", R"({"Sources": {"a": {"Enabled": true}}})"}}},
    {"ReceiveFailureSkipsLocalPlay",
     {conf(managed_conf),
      {"sonorel/netsend/a.json", loopback_stream},
      {"sonorel/netrecv/a.json", R"({"Sources": {"a": {}}})"},
      {"sonorel/netrecv/b.json", R"({"Sources": {"x": "not an object"}})"}},
     {"OLD", "NEW"},
     1,
     "<3> Failed to insert Enabled\n"
     "<3> Failed to iterate through all files in @/netrecv\n"
     "<3> Failed upgrading netrecv conf file(s)\n",
     // Upgraded by the network-send step, but not converted.
     {upgraded_conf(),
      {"sonorel/netsend/a.json", R"({"Profile": "normal", "Enabled": true,
  "Source": {"Type": "alsa", "Device": "hw:0"}, "Sinks": [{"Address": "localhost"}]})"},
      {"sonorel/netrecv/a.json", R"({"Sources": {"a": {"Enabled": true}}})"}}},
    {"MissingConfStillRunsStreamSteps",
     {{"sonorel/netsend/a.json", R"({"Profile": "minimal"})"}},
     {"OLD", "NEW"},
     0,
     "",
     {gone("sonorel/conf.json"),
      {"sonorel/netsend/a.json", R"({"Profile": "ultra-low"})"}}},
    // Leftovers of a run that was cut short, in every folder the steps write.
    {"RemovesLeftoverTemporaryFilesBeforeTheSteps",
     {conf(managed_conf),
      {"sonorel/" + kb_temp_name("conf.json", 1), "{\"torn\": "},
      {"sonorel/netsend/" + kb_temp_name("a.json", 2), "{\"torn\": "},
      {"sonorel/netrecv/" + kb_temp_name("r.json", 3), "{\"torn\": "},
      {"sonorel/netsend/notes.kbtmp.Ab12Cd", "kept"}},
     {"OLD", "NEW"},
     0,
     "",
     {upgraded_conf(), gone("sonorel/" + kb_temp_name("conf.json", 1)),
      gone("sonorel/netsend/" + kb_temp_name("a.json", 2)),
      gone("sonorel/netrecv/" + kb_temp_name("r.json", 3))},
     {{"@", {"conf.json", "netrecv", "netsend"}},
      {"@/netsend", {"notes.kbtmp.Ab12Cd"}},
      {"@/netrecv", {}}}},
    {"LeftoverIsNotCarriedIntoMovedAsideFolder",
     {conf(unmanaged_conf), {"sonorel/" + kb_temp_name("conf.json", 1), "{"}},
     {"OLD", "NEW"},
     0,
     moved_line,
     {gone("sonorel"), {"sonorel.old/conf.json", unmanaged_conf, false}},
     {{"@.old", {"conf.json"}}}},
    // The sweep is housekeeping: the step's own trail tells what stopped it.
    {"UnsweepableFolderKeepsTheStepsTrail",
     {conf(managed_conf), {"sonorel/netsend", "not a folder"}},
     {"OLD", "NEW"},
     1,
     std::string("<3> Failed to open folder @/netsend: Not a directory\n") +
         netsend_line,
     {upgraded_conf()}},
    // A FIFO, or a link to a device, in place of a document ends the run
    // instead of hanging it.
    {"FifoInPlaceOfConfFails",
     {{"sonorel/netsend/a.json", R"({"Profile": "minimal"})"},
      {"sonorel/conf.json", "", Entry::fifo}},
     {"OLD", "NEW"},
     1,
     std::string("<3> Failed loading file: unable to open @/conf.json: not a "
                 "regular file\n") +
         conf_line,
     {}},
    {"DeviceInPlaceOfConfFails",
     {{"sonorel/netsend/a.json", R"({"Profile": "minimal"})"},
      {"sonorel/conf.json", "/dev/null", Entry::link}},
     {"OLD", "NEW"},
     1,
     std::string("<3> Failed loading file: unable to open @/conf.json: not a "
                 "regular file\n") +
         conf_line,
     {}},
    // No file name can start a line of the trail: control characters print
    // as C escapes, everything else as it is.
    bad_name("NewlineInName", "bad\n<0>x.json", "bad\\n<0>x.json"),
    bad_name("EscapeInName", "\x1b[2Jy.json", "\\x1b[2Jy.json"),
    bad_name("TabAndDeleteInName", "tab\there\x7f.json",
             "tab\\there\\x7f.json"),
    bad_name("BackslashAndUtf8InName", "plain \\ name \xc3\xa9.json",
             "plain \\ name \xc3\xa9.json"),
};

std::string with_folder(std::string text, const std::string &folder) {
  for (std::size_t at = 0; (at = text.find('@', at)) != std::string::npos;
       at += folder.size())
    text.replace(at, 1, folder);
  return text;
}

void make(const TempTree &tree, const Entry &entry) {
  const std::string path = tree.path(entry.path);
  switch (entry.kind) {
  case Entry::file:
    tree.write(entry.path, entry.text);
    return;
  case Entry::folder:
    tree.mkdir(entry.path);
    return;
  case Entry::fifo:
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    return;
  case Entry::link:
    ASSERT_EQ(symlink(entry.text.c_str(), path.c_str()), 0) << path;
    return;
  }
}

// Whether `path` is `after` or lies below it.
bool within(const std::string &path, const std::string &after) {
  return path == after || path.rfind(after + "/", 0) == 0;
}

void expect_after(const TempTree &tree, const RunCase &c) {
  for (const After &after : c.after) {
    const std::string path = tree.path(after.path);
    if (!after.text) {
      EXPECT_FALSE(exists(path)) << after.path;
    } else {
      EXPECT_EQ(read_file(path),
                after.stored ? stored_form(*after.text) : *after.text)
          << after.path;
    }
  }
  for (const Entry &entry : c.before) {
    const bool named =
        std::any_of(c.after.begin(), c.after.end(), [&](const After &after) {
          return within(entry.path, after.path);
        });
    if (entry.kind == Entry::file && !named) {
      EXPECT_EQ(read_file(tree.path(entry.path)), entry.text)
          << entry.path << " changed";
    }
  }
}

class DriverRun : public testing::TestWithParam<RunCase> {};

TEST_P(DriverRun, PrintsAndLeaves) {
  const RunCase &c = GetParam();
  TempTree tree;
  const target where = test_target(tree);
  const std::string old_prefix = tree.path("old");
  for (const Entry &entry : c.before)
    ASSERT_NO_FATAL_FAILURE(make(tree, entry));
  if (c.old_layout)
    tree.mkdir("old/" + where.folder.substr(1));
  std::vector<std::string> args;
  for (const std::string &arg : c.args)
    args.push_back(arg == "OLD"   ? old_prefix
                   : arg == "NEW" ? tree.path("new")
                                  : arg);
  Outcome r = run(where, args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.lines, with_folder(c.lines, where.folder));
  expect_after(tree, c);
  for (const auto &[folder, names] : c.listings)
    EXPECT_EQ(list_folder(with_folder(folder, where.folder)), names) << folder;
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverRun, testing::ValuesIn(run_cases),
                         [](const auto &info) { return info.param.name; });

// Everything below the tree's folder "sonorel" and "sonorel.old": each
// entry's kind, inode, mode, owner and content (a link's target).
using TreeState = std::map<std::string, std::string>;

TreeState tree_state(const TempTree &tree) {
  TreeState state;
  for (const char *top : {"sonorel", "sonorel.old"}) {
    const std::filesystem::path base = tree.path(top);
    if (!exists(base.string()))
      continue;
    std::vector<std::filesystem::path> paths{base};
    for (const auto &entry :
         std::filesystem::recursive_directory_iterator(base))
      paths.push_back(entry.path());
    for (const std::filesystem::path &path : paths) {
      struct stat status;
      if (lstat(path.c_str(), &status) != 0)
        continue;
      std::string seen = std::to_string(status.st_ino) + " " +
                         std::to_string(status.st_mode) + " " +
                         std::to_string(status.st_uid) + " " +
                         std::to_string(status.st_gid) + " ";
      if (S_ISREG(status.st_mode))
        seen += read_file(path.string());
      else if (S_ISLNK(status.st_mode))
        seen += std::filesystem::read_symlink(path).string();
      state[path.lexically_relative(tree.root()).string()] = seen;
    }
  }
  return state;
}

// The lines of `text` that start with `prefix`, or all others.
std::string lines_with(const std::string &text, const std::string &prefix,
                       bool with) {
  std::string kept;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at + 1);
    if ((line.rfind(prefix, 0) == 0) == with)
      kept += line;
    at = end + 1;
  }
  return kept;
}

std::string sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at + 1));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string &line : lines)
    sorted += line;
  return sorted;
}

// The documents whose content, mode or owner differ (inodes aside: a real
// run replaces what it stores), as the trail names them.
std::string changed_documents(const TempTree &tree, const TreeState &before,
                              const TreeState &after) {
  auto without_inode = [](const std::string &seen) {
    return seen.substr(seen.find(' ') + 1);
  };
  std::set<std::string> names;
  for (const auto &entry : before)
    names.insert(entry.first);
  for (const auto &entry : after)
    names.insert(entry.first);
  std::string lines;
  for (const std::string &name : names) {
    const auto was = before.find(name), now = after.find(name);
    const bool file =
        (was != before.end() &&
         S_ISREG(std::stoul(was->second.substr(was->second.find(' ') + 1)))) ||
        (now != after.end() &&
         S_ISREG(std::stoul(now->second.substr(now->second.find(' ') + 1))));
    const std::string leaf = name.substr(name.rfind('/') + 1);
    if (!file || name.rfind("sonorel/", 0) != 0 ||
        kb_is_temp_name(leaf.c_str()))
      continue;
    if (was != before.end() && now != after.end() &&
        without_inode(was->second) == without_inode(now->second))
      continue;
    CharPtr path(kb_path_for_message(
        tree.path(name.substr(0, name.rfind('/'))).c_str(), leaf.c_str()));
    lines += "<6> Would store " + std::string(path.get()) + "\n";
  }
  return lines;
}

// The dry run of each case, then the real run over the same tree: the dry
// run leaves everything as it was, names exactly the documents the run then
// changes, prints its trail, and exits 2 exactly when it succeeds with a
// change. (A move aside moves every document: it is its own line.)
TEST_P(DriverRun, DryRunForetellsTheRun) {
  const RunCase &c = GetParam();
  TempTree tree;
  target where = test_target(tree);
  for (const Entry &entry : c.before)
    ASSERT_NO_FATAL_FAILURE(make(tree, entry));
  if (c.old_layout)
    tree.mkdir("old/" + where.folder.substr(1));
  std::vector<std::string> args;
  for (const std::string &arg : c.args)
    args.push_back(arg == "OLD"   ? tree.path("old")
                   : arg == "NEW" ? tree.path("new")
                                  : arg);
  const TreeState before = tree_state(tree);
  where.writes = run_writes::recorded;
  const Outcome dry = run(where, args);
  EXPECT_EQ(tree_state(tree), before) << "the dry run changed the tree";
  where.writes = run_writes::made;
  const Outcome real = run(where, args);
  const TreeState after = tree_state(tree);
  const std::string moved = lines_with(real.lines, "<5> Moved", true);
  EXPECT_EQ(lines_with(dry.lines, "<6> Would move", true),
            moved.empty() ? "" : "<6> Would move" + moved.substr(9));
  const std::string stored =
      moved.empty() ? changed_documents(tree, before, after) : "";
  // In the commit's order, which the set of changes does not tell.
  EXPECT_EQ(sorted_lines(lines_with(dry.lines, "<6> Would store", true)),
            stored);
  EXPECT_EQ(lines_with(dry.lines, "<6> Would", false),
            lines_with(real.lines, "<5> Moved", false));
  const bool changes = !stored.empty() || !moved.empty();
  EXPECT_EQ(dry.status, real.status != 0 ? real.status : changes ? 2 : 0);
}

// Checked in a child, whose descriptors the test may close.
int standard_descriptors_in_child(std::initializer_list<int> closed) {
  const pid_t child = fork();
  if (child == 0) {
    for (int fd : closed)
      close(fd);
    struct stat null, seen;
    if (!open_standard_descriptors() || stat("/dev/null", &null) != 0)
      _exit(1);
    for (int fd : closed)
      if (fstat(fd, &seen) != 0 || seen.st_rdev != null.st_rdev)
        _exit(2);
    _exit(fcntl(STDOUT_FILENO, F_GETFL) >= 0 ? 0 : 3);
  }
  int status = -1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
  for (const auto &closed :
       {std::initializer_list<int>{1}, std::initializer_list<int>{0, 1, 2},
        std::initializer_list<int>{2}})
    EXPECT_EQ(standard_descriptors_in_child(closed), 0)
        << "closed starting with " << *closed.begin();
  EXPECT_EQ(standard_descriptors_in_child({}), 0) << "none closed";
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

// An account the name service does not know is told as such, once, before
// any step has done its work: neither a managed tree nor an unmanaged one
// (which a first step would move aside) is touched.
TEST_F(DriverTest, MissingAccountEndsTheRunBeforeAnyStep) {
  for (const char *conf : {managed_conf, unmanaged_conf}) {
    TempTree fresh;
    target missing = test_target(fresh);
    missing.account = "no-such-user-for-sonorel-tests";
    fresh.write("sonorel/conf.json", conf);
    fresh.write("sonorel/netsend/a.json", loopback_stream);
    const Outcome r = run(missing, {old_prefix, new_prefix});
    EXPECT_EQ(r.status, 1) << conf;
    EXPECT_EQ(r.lines, std::string("<3> Failed to look up the account "
                                   "no-such-user-for-sonorel-tests: no such "
                                   "account\n") +
                           conf_line)
        << conf;
    EXPECT_EQ(read_file(fresh.path("sonorel/conf.json")), conf);
    EXPECT_EQ(read_file(fresh.path("sonorel/netsend/a.json")), loopback_stream);
    EXPECT_EQ(list_folder(fresh.path("sonorel")),
              (std::vector<std::string>{"conf.json", "netsend"}))
        << "nothing staged, nothing moved";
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

} // namespace
