#include "harness.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.hpp"
#include "util/kb/listing.hpp"
#include "util/store/target.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "fuzz harness: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// The folder that holds the configuration folder and its ".old" sibling.
// tmpfs where there is one: every stored document is fsync'ed.
const std::string &root() {
  static const std::string path = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string name = base + "/sonorel-fuzz.XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
      fail("mkdtemp failed", std::strerror(errno));
    return name;
  }();
  // Registered after `path` is built, so it runs before `path` is destroyed.
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ignored;
                                        fs::remove_all(root(), ignored);
                                      }) == 0;
  (void)removed_at_exit;
  return path;
}

std::string current_user() {
  const passwd *user = getpwuid(geteuid());
  if (user == nullptr)
    fail("current user has no name", "");
  return user->pw_name;
}

// Standard output goes to an unlinked file for good, so the tool's lines
// neither reach the terminal nor go unchecked.
int output_fd() {
  static const int fd = [] {
    std::string name = root() + "/stdout";
    int file = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || unlink(name.c_str()) != 0 || dup2(file, STDOUT_FILENO) < 0)
      fail("cannot redirect standard output", std::strerror(errno));
    return file;
  }();
  return fd;
}

void write_file(const fs::path &path, const void *data, std::size_t size) {
  fs::create_directories(path.parent_path());
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    fail("cannot write", path.string());
  if (size > 0 && std::fwrite(data, 1, size, file) != size)
    fail("short write", path.string());
  if (std::fclose(file) != 0)
    fail("cannot close", path.string());
}

std::string read_file(const fs::path &path) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    fail("cannot read", path.string());
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, got);
  std::fclose(file);
  return text;
}

void reset_tree() {
  fs::remove_all(root() + "/sonorel");
  fs::remove_all(root() + "/sonorel.old");
}

// Relative path -> content (folders map to "/"), of both possible homes of
// the configuration.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> files;
  for (const char *home : {"sonorel", "sonorel.old"}) {
    fs::path folder = fs::path(root()) / home;
    if (!fs::exists(folder))
      continue;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
      std::string relative = fs::relative(entry.path(), root()).string();
      if (kb_is_temp_name(entry.path().filename().c_str()))
        fail("temporary file left behind", relative);
      files[relative] = entry.is_directory() ? "/" : read_file(entry.path());
    }
  }
  return files;
}

std::string describe(const std::map<std::string, std::string> &files) {
  std::string text;
  for (const auto &[name, content] : files)
    text += "== " + name + "\n" + content + "\n";
  return text;
}

struct outcome {
  int status;
  std::string output;
};

outcome run_once() {
  static const target where{root() + "/sonorel", current_user(),
                            root() + "/sonorel-upgrade.lock"};
  static const char *const argv[] = {"sonorel-upgrade", "/nonexistent-old",
                                     "/nonexistent-new", nullptr};
  int fd = output_fd();
  std::fflush(stdout);
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
    fail("cannot reset captured output", std::strerror(errno));
  outcome result;
  result.status = run_upgrade(where, 3, argv);
  std::fflush(stdout);
  result.output.resize(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
  if (pread(fd, result.output.data(), result.output.size(), 0) !=
      static_cast<ssize_t>(result.output.size()))
    fail("cannot read captured output", std::strerror(errno));
  return result;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         text.substr(text.size() - end.size()) == end;
}

// A failure leaves a trail whose first line is an error line and whose last
// line is the driver's; a success prints nothing but the notice of a move
// aside, when it moved the configuration aside.
void check_output(const outcome &run) {
  if (run.status == 0) {
    const std::string folder = root() + "/sonorel";
    const std::string notice = "<5> Moved " + folder + " aside to " + folder +
                               ".old: it names no Manager\n";
    if (!run.output.empty() && (run.output != notice || fs::exists(folder) ||
                                !fs::exists(folder + ".old")))
      fail("success printed something", run.output);
    return;
  }
  if (run.status != 1)
    fail("exit status neither 0 nor 1", std::to_string(run.status));
  static const char *const driver_lines[] = {
      "<3> Failed upgrading sonorel conf file\n",
      "<3> Failed upgrading netsend conf file(s)\n",
      "<3> Failed upgrading netrecv conf file(s)\n",
      "<3> Failed upgrading the local play sources\n"};
  bool ends_in_driver_line = false;
  for (const char *line : driver_lines)
    ends_in_driver_line = ends_in_driver_line || ends_with(run.output, line);
  if (run.output.rfind("<3> ", 0) != 0 || !ends_in_driver_line)
    fail("failure trail malformed", run.output);
}

// Every document that a run rewrote is stored with mode 0640; one that it
// did not touch keeps the content it was given (also when moved aside).
void check_rewritten(const std::map<std::string, std::string> &given,
                     const std::map<std::string, std::string> &now) {
  for (const auto &[relative, content] : now) {
    if (content == "/")
      continue;
    std::string home_relative = relative.substr(relative.find('/') + 1);
    auto earlier = given.find(home_relative);
    if (earlier != given.end() && earlier->second == content)
      continue;
    struct stat status;
    if (stat((root() + "/" + relative).c_str(), &status) != 0 ||
        (status.st_mode & 07777) != 0640)
      fail("rewritten document without mode 0640", relative);
  }
}

} // namespace

void upgrade_tree(const std::vector<tree_file> &files) {
  reset_tree();
  fs::path folder = fs::path(root()) / "sonorel";
  std::map<std::string, std::string> given;
  for (const tree_file &file : files) {
    write_file(folder / file.relative, file.text.data(), file.text.size());
    given[file.relative] = file.text;
  }

  outcome first = run_once();
  check_output(first);
  std::map<std::string, std::string> after_first = snapshot();
  check_rewritten(given, after_first);
  if (first.status != 0)
    return;

  // Whatever a successful run leaves is in the current form: a second run
  // succeeds and changes no byte.
  outcome second = run_once();
  if (second.status != 0 || !second.output.empty())
    fail("second run failed", second.output + describe(after_first));
  if (snapshot() != after_first)
    fail("second run changed the tree",
         describe(after_first) + "-- became --\n" + describe(snapshot()));
}

void upgrade_fuzzed_tree(const std::vector<tree_file> &fixed,
                         const std::string &fuzzed, const uint8_t *data,
                         std::size_t size) {
  std::vector<tree_file> files = fixed;
  files.push_back(
      {fuzzed, std::string(reinterpret_cast<const char *>(data), size)});
  upgrade_tree(files);
}
