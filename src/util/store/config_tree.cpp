#include "util/store/config_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/kb/account.hpp"
#include "util/kb/resolve.hpp"
#include "util/kb/text.hpp"
#include "util/store/say.hpp"
namespace {

// The lock file as this run may trust it: a regular file of its own that
// no one else may open. A looser one was not made by a run of the tool.
bool private_lock(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0)
    return false;
  if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & 077) != 0 || status.st_nlink != 1) {
    errno = EPERM;
    return false;
  }
  return true;
}

// Takes the lock, polling, for at most `wait`; false with errno set, and
// EWOULDBLOCK when another run held it all that time.
bool take_lock(int fd, std::chrono::milliseconds wait) {
  using clock = std::chrono::steady_clock;
  const clock::time_point end = clock::now() + wait;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      return true;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return false;
    const clock::time_point now = clock::now();
    if (now >= end) {
      errno = EWOULDBLOCK;
      return false;
    }
    // Short at first, so that a run that waits for another ends soon after.
    std::this_thread::sleep_for(std::min<clock::duration>(pause, end - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{100});
  }
}

bool lock_run(const target &where, unique_fd *lock) {
  lock->reset(open(where.lock.c_str(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!*lock || !private_lock(lock->get())) {
    sayf("<3> Failed to lock %s: %s\n", where.lock.c_str(), strerror(errno));
    return false;
  }
  if (!take_lock(lock->get(), where.lock_wait)) {
    if (errno == EWOULDBLOCK)
      sayf("<3> Failed to lock %s: still held by another run after %g s\n",
           where.lock.c_str(),
           std::chrono::duration<double>(where.lock_wait).count());
    else
      sayf("<3> Failed to lock %s: %s\n", where.lock.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// Opens the folder `parent_path` that holds the configuration folder into
// `tree->parent`; with a root, the root first, and the way from it beneath
// it. False with errno set, and `*failed` the root when that failed.
bool open_parent(const target &where, const std::string &parent_path,
                 config_tree *tree, const char **failed) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (where.root.empty()) {
    tree->parent.reset(open(parent_path.c_str(), flags));
    return bool(tree->parent);
  }
  tree->top.reset(open(where.root.c_str(), flags));
  if (!tree->top) {
    *failed = tree->root_shown.c_str();
    return false;
  }
  const std::string_view below = folder_on_device(where);
  const std::string parent_below(below.substr(0, below.rfind('/')));
  tree->parent.reset(kb_open_beneath(tree->top.get(), parent_below.c_str(),
                                     flags, tree->top.get()));
  return bool(tree->parent);
}

} // namespace

namespace {

void place_kept_set(const target &where, const upgrade_id *keeping,
                    config_tree *tree) {
  tree->earlier.place(tree->parent.get(), kept_format::set_name(tree->name),
                      kept_format::set_name(tree->folder_shown));
  tree->earlier.name_folder(&tree->root, "");
  tree->earlier.name_folder(&tree->netsend, kept_format::stream_tags[0]);
  tree->earlier.name_folder(&tree->netrecv, kept_format::stream_tags[1]);
  if (keeping != nullptr && where.keep == keep_earlier::yes) {
    tree->earlier.keep_for(*keeping);
    tree->group.keep_earlier_in(&tree->earlier);
  }
}

} // namespace

namespace {

// `path` as the trail may show it; empty when out of memory, so that
// nothing unescaped reaches it.
std::string shown(const std::string &path) {
  std::string text;
  return kb_append_escaped(&text, path) ? text : std::string();
}

} // namespace

bool open_config_tree(const target &where, config_tree *tree,
                      const upgrade_id *keeping) {
  tree->where = &where;
  tree->folder_shown = shown(where.folder);
  tree->root_shown = shown(where.root);
  tree->writes = make_tree_writes(where, &tree->group);
  if (!lock_run(where, &tree->lock))
    return false;
  const std::string &folder = where.folder;
  const std::size_t slash = folder.rfind('/');
  const std::string parent_path = folder_above(folder);
  // Escaping keeps every slash where it was.
  const std::string parent_shown = folder_above(tree->folder_shown);
  tree->name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  const char *failed = parent_shown.c_str();
  if (!open_parent(where, parent_path, tree, &failed)) {
    // No folder above the tree: nothing to upgrade. A root that is not
    // there is the caller's mistake.
    if (errno == ENOENT && failed == parent_shown.c_str() && where.root.empty())
      return true;
    sayf("<3> Failed to open folder %s: %s\n", failed, strerror(errno));
    return false;
  }
  place_kept_set(where, keeping, tree);
  if (open_folder_at(tree->parent.get(), tree->name.c_str(), tree->folder_shown,
                     &tree->root, follow::any, tree->slash())) {
    tree->root.kept = &tree->earlier;
    return true;
  }
  if (errno == ENOENT)
    return true;
  sayf("<3> Failed to open folder %s: %s\n", tree->folder_shown.c_str(),
       strerror(errno));
  return false;
}

void size_commit_window(config_tree *tree) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  // Room for the standard streams, the lock, the held folders, a listing,
  // a load and the account look-up; half of the rest for temporary files,
  // half left to whatever else the process may open.
  const rlim_t reserve = 12;
  const rlim_t limit_now = limit.rlim_cur;
  if (limit_now == RLIM_INFINITY)
    tree->group.set_window(1u << 16);
  else
    tree->group.set_window(
        limit_now > reserve + 2
            ? static_cast<std::size_t>((limit_now - reserve) / 2)
            : 1);
}

namespace {

// The account as the run knows it: from the root's own files with a root
// given, else through the name service.
bool look_up(config_tree *tree, kb_account_failure *failure) {
  const char *account = tree->where->account.c_str();
  return (tree->top ? kb_look_up_account_beneath(tree->top.get(), account,
                                                 nullptr, &tree->owner, failure)
                    : kb_look_up_account(account, nullptr, &tree->owner)) != 0;
}

} // namespace

bool look_up_owner(config_tree *tree) {
  kb_account_failure failure;
  if (look_up(tree, &failure)) {
    tree->owner_known = true;
    return true;
  }
  if (failure.file == nullptr) {
    print_account_failure(tree->where->account.c_str(), errno);
    return false;
  }
  const int error = errno;
  const std::string &root = tree->root_shown;
  const std::string path = (root == "/" ? "" : root) + "/" + failure.file;
  print_account_failure_in(tree->where->account.c_str(), path.c_str(),
                           failure.fault, error);
  return false;
}

bool tree_owner(config_tree *tree, kb_account *owner) {
  if (!tree->owner_known) {
    kb_account_failure failure;
    if (!look_up(tree, &failure))
      return false;
    tree->owner_known = true;
  }
  *owner = tree->owner;
  return true;
}
