#include "util/kb/resolve.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "util/kb/fd.hpp"

namespace {

// A second name for a link is another's way to place it: where hard links
// are not protected, anyone may link a link of root's into a folder of
// their own. The tool's own links have one name.
bool may_follow(uid_t owner, nlink_t links) {
  return (owner == 0 || owner == geteuid()) && links == 1;
}

} // namespace

bool kb_may_follow(const struct stat &link) {
  return may_follow(link.st_uid, link.st_nlink);
}

namespace {

// As the kernel: a path may go through at most this many links.
const int max_hops = 40;

// What the resolver judges of one component.
struct node {
  dev_t device;
  ino_t inode;
  mode_t mode;
  uid_t owner;
  nlink_t links;
  std::uint64_t mount; // when the kernel tells (Linux 5.8 on)
  bool mount_known;
  bool looked; // false: only `device` is known, from the folder's holder
};

// The status of `name` in `at` (of `at` itself for ""), from what the kernel
// holds: a mount whose server does not answer must not hold the run before
// it is refused.
bool look(int at, const char *name, node *status) {
  struct statx seen;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC |
                    (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(at, name, flags,
            STATX_TYPE | STATX_UID | STATX_INO | STATX_NLINK | STATX_MNT_ID,
            &seen) != 0)
    return false;
  status->device = makedev(seen.stx_dev_major, seen.stx_dev_minor);
  status->inode = seen.stx_ino;
  status->mode = seen.stx_mode;
  status->owner = seen.stx_uid;
  status->links = seen.stx_nlink;
  status->mount = seen.stx_mnt_id;
  // Emulators may pass the mask on without the ID.
  status->mount_known =
      (seen.stx_mask & STATX_MNT_ID) != 0 && seen.stx_mnt_id != 0;
  status->looked = true;
  return true;
}

// Whether `inner`, found in the folder `outer` (open as `outer_fd`), is on
// the folder's file system. An overlay reports its files with the device of
// the layer that holds them: where the kernel tells mount IDs, such a file
// is known by the overlay's own; without them, a file of an overlay cannot
// be told from a mount and is taken.
bool same_file_system(int outer_fd, node *outer, const node &inner) {
  if (outer->device == inner.device)
    return true;
  if (!outer->looked && !look(outer_fd, "", outer))
    return false;
  if (outer->mount_known && inner.mount_known)
    return outer->mount == inner.mount;
  struct statfs where;
  return !S_ISDIR(inner.mode) && fstatfs(outer_fd, &where) == 0 &&
         where.f_type == OVERLAYFS_SUPER_MAGIC;
}

bool fail(int error) {
  errno = error;
  return false;
}

#ifdef SYS_openat2
// Whether this process may call openat2(): unknown until a call fails as
// a missing one does, then missing for the rest of the process.
std::atomic<bool> openat2_missing{false};

// Whether the failure `error` of openat2() says the call is not there:
// ENOSYS before Linux 5.6 and in some emulators; EPERM from a seccomp
// filter older than the call (systemd's SystemCallErrorNumber=EPERM). An
// EPERM of the file's own (a write to an immutable file) is told apart by
// a call the kernel itself answers with EINVAL, a size of 0. The resolve
// flags used are as old as the call, so none is refused alone.
bool missing_openat2(int error) {
  if (error == EPERM) {
    const bool filtered =
        syscall(SYS_openat2, -1, nullptr, nullptr, 0) != 0 && errno == EPERM;
    errno = error;
    if (!filtered)
      return false;
  } else if (error != ENOSYS) {
    return false;
  }
  openat2_missing.store(true, std::memory_order_relaxed);
  return true;
}
#endif

// Opens `name` in `at` as `flags` say, in one step with the mount check:
// the kernel crosses no mount on the way (EXDEV) and follows no link
// (ELOOP), so that nothing mounted between a check and the open is ever
// entered. ENOSYS where the call is missing (missing_openat2).
int open_beneath(int at, const char *name, int flags) {
#ifdef SYS_openat2
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd =
        static_cast<int>(syscall(SYS_openat2, at, name, &how, sizeof how));
    if (fd >= 0 || !missing_openat2(errno))
      return fd;
  }
#else
  (void)at, (void)name, (void)flags;
#endif
  errno = ENOSYS;
  return -1;
}

// Whether only root (or this process) may change what a folder holds, so
// that a mount in it was made by root: a folder of root's, or this
// process's, that neither its group nor others may write.
bool only_root_writes(const node &folder) {
  return folder.looked && may_follow(folder.owner, 1) &&
         (folder.mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads the link `fd` into `target`.
bool read_link(int fd, std::string *target) {
  char text[PATH_MAX];
  const ssize_t length = readlinkat(fd, "", text, sizeof text);
  if (length < 0)
    return false;
  if (static_cast<std::size_t>(length) == sizeof text)
    return fail(ENAMETOOLONG);
  target->assign(text, static_cast<std::size_t>(length));
  return true;
}

// What a resolution takes: where an absolute target starts over (and ".."
// stops), and whether every link and mount is taken (a path only root
// shapes) or each is judged.
struct rules {
  int root = -1; // -1: "/"
  bool trust_all = false;
};

// A resolution under way: where it stands and what is left of the path.
// At its end `current` is the object (O_PATH), `parent` the folder it was
// found in, and `name` its name there (empty when reached as "." or "..").
struct walk {
  int at; // the starting folder, where `current` and `parent` are null
  rules how;
  node here;
  unique_fd current;
  unique_fd parent;
  std::string name;
  std::string rest;
  int hops = 0;
  bool through_link = false; // a trusted link chose where the rest leads
  // Whether `name` is opened in one step with the mount check: anywhere
  // but past a trusted link in a folder only root writes, and on a bind
  // mount of the folder's own file system.
  bool beneath = true;

  int fd() const { return current ? current.get() : at; }
  int parent_fd() const { return parent ? parent.get() : at; }
};

// The next component of the walk's path, removed from it.
std::string next_component(walk *w) {
  const std::size_t slash = w->rest.find('/');
  std::string component = w->rest.substr(0, slash);
  w->rest.erase(0, slash == std::string::npos ? w->rest.size() : slash + 1);
  return component;
}

// An absolute path goes on from the root folder.
bool start_at_root(walk *w) {
  w->current.reset(w->how.root < 0 ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                   : openat(w->how.root, ".",
                                            O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!w->current || !look(w->current.get(), "", &w->here))
    return false;
  w->parent.reset();
  w->name.clear();
  return true;
}

// Goes on where the link `link` (status `status`) points, when it may.
bool follow_link(walk *w, int link, const node &status) {
  if (!w->how.trust_all && !may_follow(status.owner, status.links))
    return fail(EACCES);
  if (++w->hops > max_hops)
    return fail(ELOOP);
  std::string target;
  if (!read_link(link, &target))
    return false;
  if (!w->rest.empty())
    target += '/' + w->rest;
  w->rest = std::move(target);
  w->through_link = true;
  return w->rest[0] != '/' || start_at_root(w);
}

// Opens the component `name` of the folder `w` stands in (O_PATH), with
// the mount check when `checked`: in one step where the kernel can, else by
// the status of what was opened, which takes a bind mount of the folder's
// own file system (only root makes one). A link is opened without the
// check, to be judged and followed. `*beneath` says whether the final open
// of this component may go in one step too.
bool open_component(walk *w, const std::string &name, bool checked,
                    unique_fd *next, node *status, bool *beneath) {
  const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  *beneath = checked;
  if (checked) {
    next->reset(open_beneath(w->fd(), name.c_str(), flags));
    if (!*next && errno != ENOSYS && errno != ELOOP && errno != EXDEV)
      return false;
    *beneath = *next || errno != EXDEV;
  }
  const bool judged = bool(*next);
  if (!*next)
    next->reset(openat(w->fd(), name.c_str(), flags));
  if (!*next || !look(next->get(), "", status))
    return false;
  if (checked && !judged && !S_ISLNK(status->mode) &&
      !same_file_system(w->fd(), &w->here, *status))
    return fail(EACCES); // a mount inside the tree, like a foreign link
  return true;
}

// Whether the walk stands on the folder that stands for "/" (never for
// the real one, whose ".." the kernel keeps there itself).
bool at_root(const walk &w) {
  struct stat here, root;
  return w.how.root >= 0 && fstat(w.fd(), &here) == 0 &&
         fstat(w.how.root, &root) == 0 && here.st_dev == root.st_dev &&
         here.st_ino == root.st_ino;
}

// One component: a link is followed, anything else is stepped into; ".."
// stays on the root, as the kernel keeps it on "/".
bool step(walk *w, const std::string &component) {
  if (component == ".." && at_root(*w))
    return true;
  // Past a trusted link, the administrator chose what lies in the folders
  // only root writes, mounts included; not what another account may place.
  const bool checked =
      !w->how.trust_all && (!w->through_link || !only_root_writes(w->here));
  unique_fd next;
  node status;
  bool beneath = true;
  if (!open_component(w, component, checked, &next, &status, &beneath))
    return false;
  if (S_ISLNK(status.mode))
    return follow_link(w, next.get(), status);
  if (!w->rest.empty() && !S_ISDIR(status.mode))
    return fail(ENOTDIR);
  w->parent = std::move(w->current);
  w->name = component == ".." ? std::string() : component;
  w->current = std::move(next);
  w->here = status;
  w->beneath = beneath;
  return true;
}

// Resolves `path` from the open folder `at` (status `start`) one component
// at a time, judging each link met (kb_may_follow) and each mount crossed,
// at every hop.
bool resolve(int at, const node &start, const char *path, rules how, walk *w) {
  w->at = at;
  w->how = how;
  w->here = start;
  w->rest = path;
  if (w->rest[0] == '/' && !start_at_root(w))
    return false;
  while (!w->rest.empty()) {
    const std::string component = next_component(w);
    if (!component.empty() && component != "." && !step(w, component))
      return false;
  }
  if (!w->current)
    w->current.reset(openat(at, ".", O_PATH | O_CLOEXEC));
  return bool(w->current);
}

// What an open returns when the name must be resolved (again) the slow way:
// it was replaced since it was judged, or it needs the walk. Never a
// descriptor, so that one of 0, 1 or 2 cannot be taken for it.
const int try_again = -2;

// Opens, as `flags` say, what the walk `w` resolved to, and checks that it
// is what was judged: try_again when it is not (replaced since).
int open_resolved(const walk &w, int flags, struct stat *opened) {
  unique_fd fd;
  if (w.name.empty())
    fd.reset(openat(w.current.get(), ".", flags));
  else if (w.beneath)
    fd.reset(open_beneath(w.parent_fd(), w.name.c_str(), flags));
  if (!fd && !w.name.empty() && (!w.beneath || errno == ENOSYS))
    fd.reset(openat(w.parent_fd(), w.name.c_str(), flags | O_NOFOLLOW));
  if (!fd && errno == EXDEV)
    errno = EACCES; // mounted there since it was judged
  if (!fd)
    return errno == ELOOP ? try_again : -1; // ELOOP: the name became a link
  if (fstat(fd.get(), opened) != 0)
    return -1;
  if (opened->st_dev != w.here.device || opened->st_ino != w.here.inode)
    return try_again;
  return fd.release();
}

// The common case, a name in the folder that is no link: opened in one step
// with the mount check, or judged by its status and then opened by name
// where the kernel cannot; try_again when the walk has to decide.
int open_plain(int at, node *folder, const char *name, int flags,
               struct stat *opened, rules how) {
  walk w;
  if (how.trust_all || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
      std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
    return try_again;
  unique_fd fd(open_beneath(at, name, flags));
  if (fd)
    return fstat(fd.get(), opened) == 0 ? fd.release() : -1;
  // A link the caller will not have followed is no failure of the walk.
  if (errno == ELOOP && (flags & O_NOFOLLOW) != 0)
    return -1;
  // A link, judged by the walk (ENOTDIR when a folder was asked for); the
  // walk tells a file asked for as a folder too.
  if (errno == ELOOP || errno == ENOTDIR)
    return try_again;
  if (errno != ENOSYS && errno != EXDEV)
    return -1;
  // No such call, or a mount there: judged by its status, as the walk
  // judges one.
  w.beneath = errno == ENOSYS;
  if (!look(at, name, &w.here))
    return -1;
  if (S_ISLNK(w.here.mode) && (flags & O_NOFOLLOW) != 0) {
    errno = ELOOP;
    return -1;
  }
  if (S_ISLNK(w.here.mode))
    return try_again;
  if (!same_file_system(at, folder, w.here)) {
    errno = EACCES;
    return -1;
  }
  w.at = at;
  w.name = name;
  return open_resolved(w, flags, opened);
}

int open_in(int at, node folder, const char *name, int flags,
            struct stat *status, rules how) {
  struct stat opened;
  // An entry may be replaced between its resolution and the open: then the
  // opened file is not the one judged, and the resolution starts again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = attempt == 0 ? open_plain(at, &folder, name, flags, &opened, how)
                          : try_again;
    if (fd == try_again) {
      walk w;
      if (!resolve(at, folder, name, how, &w))
        return -1;
      fd = open_resolved(w, flags, &opened);
    }
    if (fd == try_again)
      continue;
    if (fd < 0)
      return -1;
    if (status != nullptr)
      *status = opened;
    return fd;
  }
  errno = ELOOP;
  return -1;
}

} // namespace

int kb_open_in(kb_folder folder, const char *name, int flags,
               struct stat *status) {
  if (!folder.root.is_set()) {
    errno = EBADF;
    return -1;
  }
  rules how;
  how.root = folder.root.fd();
  node start{};
  start.device = folder.device;
  // What an overlay's file is judged by, known once per folder: a file of
  // an overlay reports its layer's device, not the folder's.
  start.mount = folder.mount;
  start.mount_known = start.looked = folder.mount != 0;
  return open_in(folder.fd, start, name, flags, status, how);
}

bool kb_mount_id(int fd, std::uint64_t *mount) {
  node status;
  if (!look(fd, "", &status))
    return false;
  *mount = status.mount_known ? status.mount : 0;
  return true;
}

int kb_open_at(int at, const char *name, int flags, kb_root root,
               struct stat *status) {
  node start;
  if (!root.is_set()) {
    errno = EBADF;
    return -1;
  }
  if (!look(at, "", &start))
    return -1;
  rules how;
  how.root = root.fd();
  return open_in(at, start, name, flags, status, how);
}

int kb_open_beneath(int at, const char *path, int flags, int root) {
  node start;
  if (!look(at, "", &start))
    return -1;
  rules how;
  how.root = root;
  how.trust_all = true;
  return open_in(at, start, path, flags, nullptr, how);
}

bool kb_resolve_type(int at, const char *name, mode_t *type, kb_root root) {
  node start;
  walk found;
  rules how;
  if (!root.is_set())
    return fail(EBADF);
  how.root = root.fd();
  if (!look(at, "", &start) || !resolve(at, start, name, how, &found))
    return false;
  *type = found.here.mode & S_IFMT;
  return true;
}
