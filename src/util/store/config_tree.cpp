#include "util/store/config_tree.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

bool lock(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

// Whether `name` in `parent` is still the folder `folder` holds; a run that
// held the lock before may have moved it aside.
bool still_there(int parent, const char *name, const held_folder &folder,
                 bool *same) {
  struct stat now, held;
  if (fstat(folder.fd.get(), &held) != 0)
    return false;
  if (fstatat(parent, name, &now, 0) != 0) {
    if (errno != ENOENT)
      return false;
    *same = false;
    return true;
  }
  *same = now.st_dev == held.st_dev && now.st_ino == held.st_ino;
  return true;
}

} // namespace

bool open_config_tree(const target &where, config_tree *tree) {
  tree->where = &where;
  const std::string &folder = where.folder;
  const std::size_t slash = folder.rfind('/');
  const std::string parent_path = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                               : folder.substr(0, slash);
  tree->name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  tree->parent.reset(
      open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tree->parent) {
    if (errno == ENOENT)
      return true;
    printf("<3> Failed to open folder %s: %s\n", parent_path.c_str(),
           strerror(errno));
    return false;
  }
  for (;;) {
    held_folder root;
    if (!open_folder_at(tree->parent.get(), tree->name.c_str(), folder, &root,
                        follow::any)) {
      if (errno == ENOENT)
        return true;
      printf("<3> Failed to open folder %s: %s\n", folder.c_str(),
             strerror(errno));
      return false;
    }
    bool same = false;
    if (!lock(root.fd.get()) ||
        !still_there(tree->parent.get(), tree->name.c_str(), root, &same)) {
      printf("<3> Failed to lock %s: %s\n", folder.c_str(), strerror(errno));
      return false;
    }
    if (same) {
      tree->root = std::move(root);
      return true;
    }
  }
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
  // Room for the held folders, the loads and the standard streams.
  const rlim_t reserve = 32;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 2 * reserve)
    tree->group.set_window(static_cast<std::size_t>(limit.rlim_cur - reserve));
  else if (limit.rlim_cur == RLIM_INFINITY)
    tree->group.set_window(1u << 16);
}

bool tree_owner(config_tree *tree, kb_account *owner) {
  if (!tree->owner_known) {
    if (kb_look_up_account(tree->where->account.c_str(), nullptr,
                           &tree->owner) == 0)
      return false;
    tree->owner_known = true;
  }
  *owner = tree->owner;
  return true;
}
