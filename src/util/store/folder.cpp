/*
 * Opens a folder once and records, from the open descriptor, what later work needs to know of it:
 * its device, its mount ID, its root and how its file system makes files durable; a small helper
 * cuts the last name off a path.
 */
#include "util/store/folder.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "util/kb/resolve.hpp"

bool open_folder_at(int at, const char *name, std::string path,
                    held_folder *folder, follow links, kb_root root) {
  if (!root.is_set()) {
    errno = EBADF;
    return false;
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  unique_fd fd(open_without_atime(
      [&](int with) {
        return links == follow::trusted ? kb_open_at(at, name, with, root)
               : root.is_host()         ? openat(at, name, with)
                                : kb_open_beneath(at, name, with, root.fd());
      },
      flags));
  struct stat status;
  std::uint64_t mount = 0;
  if (!fd || fstat(fd.get(), &status) != 0 || !kb_mount_id(fd.get(), &mount))
    return false;
  // Everything that can fail has run by now, so a false return leaves the folder as it was. Its
  // `kept` is not touched here.
  folder->fd = std::move(fd);
  folder->path = std::move(path);
  folder->device = status.st_dev;
  folder->mount = mount;
  folder->root = root;
  folder->step = durable_step_of(folder->fd.get(), status.st_dev);
  return true;
}

std::string folder_above(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "."
         : slash == 0               ? "/"
                                    : path.substr(0, slash);
}
