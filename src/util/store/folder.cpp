#include "util/store/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "util/kb/resolve.hpp"

bool open_folder_at(int at, const char *name, std::string path,
                    held_folder *folder, follow links, int root) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  unique_fd fd(links == follow::trusted
                   ? kb_open_at(at, name, flags, nullptr, root)
               : root < 0 ? openat(at, name, flags)
                          : kb_open_beneath(at, name, flags, root));
  struct stat status;
  std::uint64_t mount = 0;
  if (!fd || fstat(fd.get(), &status) != 0 || !kb_mount_id(fd.get(), &mount))
    return false;
  folder->fd = std::move(fd);
  folder->path = std::move(path);
  folder->device = status.st_dev;
  folder->mount = mount;
  folder->root = root;
  return true;
}
