/*
 * Gives tests a throwaway folder, helpers that read back what a step left there, and a child
 * process in which chosen paths are read-only. Helpers that cannot do their work mostly throw, so
 * a broken setup does not pass for a test result. The sorted listings can be compared directly
 * with expected values.
 */
#include "support/tree.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;

TempTree::TempTree() {
  char name[] = "/tmp/sonorel-test.XXXXXX";
  // mkdtemp replaces the X's in place, so the name has to be a writable array.
  if (mkdtemp(name) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  root_ = name;
}

TempTree::~TempTree() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string TempTree::path(const std::string &relative) const {
  return root_ + "/" + relative;
}

void TempTree::write(const std::string &relative,
                     const std::string &text) const {
  fs::path file = path(relative);
  fs::create_directories(file.parent_path());
  // The unnamed stream closes at the end of this statement, so no late write can undo the mtime
  // set below.
  std::ofstream(file, std::ios::binary) << text;
  const timeval old[2] = {{978307200, 0}, {978307200, 0}};
  if (utimes(file.c_str(), old) != 0)
    throw std::runtime_error("utimes failed");
}

void TempTree::mkdir(const std::string &relative) const {
  fs::create_directories(path(relative));
}

std::string current_user() {
  const passwd *user = getpwuid(geteuid());
  if (user == nullptr)
    throw std::runtime_error("current user has no name");
  return user->pw_name;
}

target test_target(const TempTree &tree) {
  return target{tree.path("sonorel"), current_user(),
                tree.path("sonorel-upgrade.lock")};
}

bool exists(const std::string &path) {
  struct stat status;
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &status) == 0;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct stat stat_of(const std::string &path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0)
    throw std::runtime_error("cannot stat " + path);
  return status;
}

std::vector<std::string> list_folder(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::pair<std::string, std::string>>
snapshot(const std::string &folder) {
  std::vector<std::pair<std::string, std::string>> files;
  // A missing folder gives the same empty result as one without files.
  if (!fs::exists(folder))
    return files;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file())
      files.emplace_back(fs::relative(entry.path(), folder).string(),
                         read_file(entry.path().string()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

#include <cstdio>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "util/kb/owned.hpp"

int in_private_mounts(const std::vector<std::string> &read_only,
                      int (*body)(void *), void *context) {
  // Text still buffered at the fork would be printed by both processes.
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    // Making every mount private keeps the bind mounts below from spreading to the parent's
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(255);
    for (const std::string &path : read_only) {
      // Takes two calls because Linux ignores the read-only flag when it creates a bind mount; the
      // remount applies it.
      if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, path.c_str(), nullptr,
                MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        _exit(255);
    }
    int result = body(context);
    std::fflush(stdout);
    // _exit skips the exit handlers inherited from the parent and the stdio flush, hence the flush
    // by hand.
    _exit(result);
  }
  int status = 0;
  // 255 is reserved for failed setup, and an exit status keeps only eight bits, so the body must
  // return 0 to 254: 256 would come back as 0. A child killed by a signal also gives -1.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 255)
    return -1;
  return WEXITSTATUS(status);
}

std::string stored_form(const std::string &text) {
  json_error_t error;
  JsonPtr json(json_loads(text.c_str(), 0, &error));
  if (!json)
    throw std::runtime_error("bad expected JSON: " + text + ": " + error.text);
  // Reals are cut to four significant digits, so 12.3456 is written as 12.35. These flags have to
  // match those of the code whose output is compared.
  CharPtr dumped(
      json_dumps(json.get(), JSON_INDENT(2) | JSON_REAL_PRECISION(4)));
  return dumped.get();
}
