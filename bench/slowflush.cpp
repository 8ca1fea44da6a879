// A FUSE file system that serves one file, /image, from a backing file and
// makes every fsync of it sleep: a loop device on /image then behaves like a
// device whose cache flush costs that long (flash), while its writes stay
// cheap. /fsyncs reads as the number of fsyncs served so far, so that a run
// can tell that the flushes did arrive here.
//
//   bench_slowflush BACKING DELAY_US MOUNTPOINT [FUSE OPTION...]
//
// The backing file's own durability does not matter (it is scratch), so
// fsync never reaches it.
#define FUSE_USE_VERSION 31

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fuse.h>

namespace {

const char image_path[] = "/image";
const char count_path[] = "/fsyncs";

int backing = -1;
long delay_us = 0;
std::atomic<unsigned long long> fsyncs{0};

std::string count_text() { return std::to_string(fsyncs.load()) + "\n"; }

int get_attributes(const char *path, struct stat *status, fuse_file_info *) {
  std::memset(status, 0, sizeof *status);
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, count_path) == 0) {
    status->st_mode = S_IFREG | 0444;
    status->st_nlink = 1;
    status->st_size = static_cast<off_t>(count_text().size());
    return 0;
  }
  if (std::strcmp(path, image_path) != 0)
    return -ENOENT;
  struct stat real;
  if (fstat(backing, &real) != 0)
    return -errno;
  status->st_mode = S_IFREG | 0600;
  status->st_nlink = 1;
  status->st_size = real.st_size;
  status->st_blocks = real.st_blocks;
  return 0;
}

int list(const char *path, void *buffer, fuse_fill_dir_t fill, off_t,
         fuse_file_info *, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0)
    return -ENOENT;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, image_path + 1, nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, count_path + 1, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int open_file(const char *path, fuse_file_info *info) {
  if (std::strcmp(path, count_path) == 0) {
    // Each read should see the current count, not a cached one.
    info->direct_io = 1;
    return (info->flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES;
  }
  return std::strcmp(path, image_path) == 0 ? 0 : -ENOENT;
}

int read_file(const char *path, char *buffer, size_t size, off_t offset,
              fuse_file_info *) {
  if (std::strcmp(path, count_path) == 0) {
    std::string text = count_text();
    if (offset >= static_cast<off_t>(text.size()))
      return 0;
    size_t length = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, text.data() + offset, length);
    return static_cast<int>(length);
  }
  ssize_t done = pread(backing, buffer, size, offset);
  return done < 0 ? -errno : static_cast<int>(done);
}

int write_file(const char *path, const char *buffer, size_t size, off_t offset,
               fuse_file_info *) {
  if (std::strcmp(path, image_path) != 0)
    return -EACCES;
  size_t written = 0;
  while (written < size) {
    ssize_t done = pwrite(backing, buffer + written, size - written,
                          offset + static_cast<off_t>(written));
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return done < 0 ? -errno : -EIO;
    written += static_cast<size_t>(done);
  }
  return static_cast<int>(written);
}

int truncate_file(const char *path, off_t size, fuse_file_info *) {
  if (std::strcmp(path, image_path) != 0)
    return -EACCES;
  return ftruncate(backing, size) == 0 ? 0 : -errno;
}

int sync_file(const char *, int, fuse_file_info *) {
  timespec pause{delay_us / 1000000, (delay_us % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  ++fsyncs;
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fputs("usage: bench_slowflush BACKING DELAY_US MOUNTPOINT "
               "[FUSE OPTION...]\n",
               stderr);
    return 2;
  }
  backing = open(argv[1], O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    std::perror(argv[1]);
    return 1;
  }
  delay_us = std::strtol(argv[2], nullptr, 10);

  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.readdir = list;
  operations.open = open_file;
  operations.read = read_file;
  operations.write = write_file;
  operations.truncate = truncate_file;
  operations.fsync = sync_file;

  std::vector<char *> fuse_args{argv[0]};
  fuse_args.insert(fuse_args.end(), argv + 3, argv + argc);
  return fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(),
                   &operations, nullptr);
}
