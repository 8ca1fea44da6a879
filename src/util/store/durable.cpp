#include "util/store/durable.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The kernel's magic numbers (linux/magic.h); ext2 and ext3 share ext4's.
constexpr unsigned long ext4_magic = 0xEF53;
constexpr unsigned long f2fs_magic = 0xF2F52010;
constexpr unsigned long ubifs_magic = 0x24051905;

struct DirCloser {
  void operator()(DIR *dir) const noexcept { (void)closedir(dir); }
};

// The block device's name ("mmcblk0p2"), from its link in /sys.
bool block_device_name(dev_t device, std::string *name) {
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device),
                minor(device));
  char target[256];
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0)
    return false;
  target[length] = '\0';
  const char *slash = std::strrchr(target, '/');
  *name = slash != nullptr ? slash + 1 : target;
  return !name->empty();
}

// Whether jbd2 runs a journal for `device`: it lists each as "NAME-INODE".
bool has_journal(dev_t device) {
  std::string name;
  if (!block_device_name(device, &name))
    return false;
  name += '-';
  std::unique_ptr<DIR, DirCloser> journals(opendir("/proc/fs/jbd2"));
  if (!journals)
    return false;
  while (const dirent *entry = readdir(journals.get()))
    if (std::strncmp(entry->d_name, name.c_str(), name.size()) == 0)
      return true;
  return false;
}

} // namespace

durable_step durable_step_for(unsigned long magic, bool journal) {
  switch (magic) {
  case ext4_magic:
    return journal ? durable_step::check_each : durable_step::sync_file_system;
  case f2fs_magic:
    return durable_step::check_each;
  case ubifs_magic:
    return durable_step::sync_last;
  default:
    return durable_step::sync_file_system;
  }
}

durable_step durable_step_of(int fd, dev_t device) {
  struct statfs where;
  if (fstatfs(fd, &where) != 0)
    return durable_step::sync_file_system;
  // f_type is signed on some targets: UBIFS's and f2fs's magic numbers do
  // not fit 31 bits.
  const auto magic = static_cast<unsigned long>(where.f_type) & 0xFFFFFFFFul;
  return durable_step_for(magic, magic == ext4_magic && has_journal(device));
}
