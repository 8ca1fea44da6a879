/*
 * Opens a folder relative to a descriptor and keeps it with its path and device.
 */
#include "util/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

bool open_folder_at(int at, const char *name, std::string path,
                    held_folder *folder) {
  unique_fd fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0)
    return false;
  // Filled only after both calls succeeded, so a failure leaves `folder` untouched.
  folder->fd = std::move(fd);
  folder->path = std::move(path);
  folder->device = status.st_dev;
  return true;
}
