// The resolver: how a name inside the configuration tree is turned into an
// open file without letting the service account choose which file.
//
// What it promises. The service account may write in the tree, so it can
// plant links, replace names and mount file systems there. A name resolved
// here leads only where root (or the account running the tool) agreed:
//
// - Links. Every symbolic link met on the way is judged, also one inside
//   the target of a link already followed: it is followed only when root or
//   this process owns it and it has one name (kb_may_follow: a link of
//   root's hard-linked elsewhere was placed by whoever linked it); any
//   other fails with EACCES. An
//   absolute target goes on from "/", a relative one from the folder the
//   link was found in.
// - The walk. The path is taken one component at a time, each opened with
//   O_PATH | O_NOFOLLOW from the one before, so the kernel never follows a
//   link that was not judged. "" and "." stay where they are; ".." steps up.
// - Hops. At most 40 links per resolution, as the kernel allows (ELOOP past
//   that).
// - Mounts. A component on another mount than the folder it is found in
//   (a mount inside the tree) fails with EACCES. Past a link of root's (or
//   this process's), a mount found in a folder only root writes is taken:
//   the administrator who made the link chose what lies there; in a folder
//   another account may write (another's, or writable by group or others)
//   the check still applies.
// - One step. A checked component, and a plain name in the folder, is
//   opened with openat2() crossing no mount and following no link, so that
//   nothing mounted after a check is ever entered. Where the kernel lacks
//   the call (ENOSYS) or a seccomp filter refuses it (EPERM; known from
//   the first such failure for the rest of the process, which then never
//   calls it again), and for a bind mount of the folder's own file system
//   (only root makes one), the component is judged by its status instead:
//   on the folder's device, or an overlay's file told by its mount ID.
// - The open. The last component is opened with O_NOFOLLOW from its folder
//   and its device and inode compared with what was judged. When they
//   differ (the name was replaced in between), the resolution starts again,
//   at most 4 times; then ELOOP.
//
// - A root. A resolution may be given a folder that stands for "/" (an
//   image, the other slot of an update): an absolute target goes on from
//   there, and ".." on it stays there, so that nothing the tree names leads
//   out of it.
//
// Known limits: bind mounts within one file system are taken; where the
// kernel lacks openat2() (before Linux 5.6), a mount that the account makes
// on one of its own files in the instant between the status of a name and
// its open is not caught, and where it reports no mount IDs (before Linux
// 5.8, some emulators) every file of an overlay is taken.
//
// Failures return -1 (or false) with errno set: EACCES for a refused link or
// mount, ELOOP for too many hops or a name replaced too often, ENOTDIR for
// a path through a file, and whatever the kernel says of a missing or
// unreadable component. Nothing here prints.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// What stands for "/" as links are resolved: the host's own, or an open
// folder (an image, another slot). There is no default: every call that
// resolves, opens or lists a name says which, so that one that forgets
// does not compile. A root never given (held by an empty folder) fails
// every resolution with EBADF rather than resolving against the host.
class kb_root {
public:
  static kb_root host() { return kb_root(host_fd); }
  // `fd` is an open folder, held by the caller for as long as the root.
  static kb_root at(int fd) { return kb_root(fd); }
  static kb_root unset() { return kb_root(unset_fd); }
  bool is_host() const { return fd_ == host_fd; }
  bool is_set() const { return fd_ != unset_fd; }
  // The folder, or -1 for the host's "/".
  int fd() const { return fd_ == unset_fd ? -1 : fd_; }

private:
  static constexpr int host_fd = -1;
  static constexpr int unset_fd = -2;
  explicit kb_root(int fd) : fd_(fd) {}
  int fd_;
};

// Whether a symlink whose status is `link` may be followed: root or this
// process owns it, and it has no second name.
bool kb_may_follow(const struct stat &link);

// Opens the path `name` relative to the open folder `at` with `flags`,
// resolved as above, `root` standing for "/". When `status` is not null it
// gets the opened file's status. With O_NOFOLLOW, a plain name (no "/")
// that is a link fails with ELOOP, as openat() does, instead of being
// judged and followed. Returns the descriptor, or -1 with errno set.
int kb_open_at(int at, const char *name, int flags, kb_root root,
               struct stat *status = nullptr);

// Opens `path` relative to the open folder `at` beneath the open folder
// `root`, which stands for "/": every link is followed and every mount
// crossed, as the kernel would, but an absolute target and ".." stay
// beneath `root`. For the way to the tree in an image, a path only root
// shapes. -1 with errno set.
int kb_open_beneath(int at, const char *path, int flags, int root);

// An open folder, the device it is on (its st_dev) and its mount ID (0:
// not known), as its holder keeps them.
struct kb_folder {
  int fd;
  dev_t device;
  std::uint64_t mount = 0;
  kb_root root; // what stands for "/"
};

// The mount ID of the open file `fd`, from what the kernel holds, in
// `*mount`: 0 where the kernel tells none (before Linux 5.8, some
// emulators). False with errno set when its status cannot be had.
bool kb_mount_id(int fd, std::uint64_t *mount);

// kb_open_at in `folder`, which spares a status of the folder per call: a
// name that is no link is judged by one status of its own, then opened.
int kb_open_in(kb_folder folder, const char *name, int flags,
               struct stat *status = nullptr);

// Resolves `name` in the open folder `at` as kb_open_at does, without
// opening it, and gives the type bits (S_IFMT) of what it leads to in
// `*type`. False with errno set, as kb_open_at fails.
bool kb_resolve_type(int at, const char *name, mode_t *type, kb_root root);
