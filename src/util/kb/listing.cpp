#include "util/kb/listing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/kb/keyed_hash.hpp"
#include "util/kb/resolve.hpp"
#include "util/kb/text.hpp"

struct kb_list {
  std::vector<std::string> names;
};

namespace {

const char temp_suffix[] = ".kbtmp";
const std::size_t temp_digits = 16;
const std::size_t name_max = 255;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

std::string kb_temp_name(const char *name, std::uint64_t unique) {
  char digits[temp_digits + 1];
  std::snprintf(digits, sizeof digits, "%016llx",
                static_cast<unsigned long long>(unique));
  const std::size_t fixed = 1 + 1 + temp_digits + sizeof temp_suffix - 1;
  std::string temp = ".";
  temp.append(name, std::min(std::strlen(name), name_max - fixed));
  temp += '.';
  temp += digits;
  temp += temp_suffix;
  return temp;
}

namespace {

// A step of splitmix64: spreads a value that is only unique over all bits.
std::uint64_t mix(std::uint64_t value) {
  value += 0x9e3779b97f4a7c15;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9;
  value = (value ^ (value >> 27)) * 0x94d049bb133111eb;
  return value ^ (value >> 31);
}

// The key of this process's temporary names, drawn once: a draw per name
// would cost a system call per document stored.
kb_hash_key draw_key() {
  kb_hash_key key;
  std::uint64_t drawn[2];
  if (getrandom(drawn, sizeof drawn, GRND_NONBLOCK) == sizeof drawn ||
      getrandom(drawn, sizeof drawn, GRND_INSECURE) == sizeof drawn) {
    key.k0 = drawn[0];
    key.k1 = drawn[1];
    return key;
  }
  // Early in a boot, before the pool is ready, on a kernel before 5.6.
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  key.k0 = mix(static_cast<std::uint64_t>(now.tv_sec) << 32 ^
               static_cast<std::uint64_t>(now.tv_nsec));
  key.k1 = mix(key.k0 ^ static_cast<std::uint64_t>(getpid()) << 48);
  return key;
}

// Unforeseeable from any name seen before it, without the key.
std::uint64_t random_unique() {
  static const kb_hash_key key = draw_key();
  static std::uint64_t count = 0;
  return kb_keyed_hash(key, count++);
}

} // namespace

std::string kb_random_temp_name(const char *name) {
  return kb_temp_name(name, random_unique());
}

bool kb_is_temp_name(const char *name) {
  const std::size_t suffix_length = sizeof temp_suffix - 1;
  const std::size_t length = std::strlen(name);
  // "." + at least one character of the document's name + "." + digits.
  if (name[0] != '.' || length < 3 + temp_digits + suffix_length)
    return false;
  const char *suffix = name + length - suffix_length;
  const char *digits = suffix - temp_digits;
  if (std::memcmp(suffix, temp_suffix, suffix_length) != 0 || digits[-1] != '.')
    return false;
  return std::all_of(digits, suffix, is_hex_digit);
}

namespace {

struct DirCloser {
  void operator()(DIR *dir) const noexcept { (void)closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A stream over the open folder `folder` from its first entry; the folder's
// own descriptor stays open.
DIR *open_listing(int folder) {
  int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return nullptr;
  DIR *dir = fdopendir(copy);
  if (dir == nullptr) {
    int saved = errno;
    (void)close(copy);
    errno = saved;
    return nullptr;
  }
  rewinddir(dir);
  return dir;
}

// A regular file, through links that may be followed and no mount; what
// the resolver refuses (a foreign link anywhere on the way, a dangling or
// looping link, a mount) is not. Returns false with errno set when the
// entry cannot be examined.
bool is_regular_file(DIR *dir, const char *name, bool *regular, kb_root root) {
  mode_t type = 0;
  *regular = false;
  if (!kb_resolve_type(dirfd(dir), name, &type, root))
    return errno == ENOENT || errno == EACCES || errno == ELOOP ||
           errno == ENOTDIR;
  *regular = S_ISREG(type);
  return true;
}

// Best effort: a leftover that stays is never taken for a document.
void remove_if_temp_file(DIR *dir, const dirent *entry) {
  if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
    return;
  struct stat status;
  if (entry->d_type == DT_UNKNOWN &&
      (fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
       !S_ISREG(status.st_mode)))
    return;
  (void)unlinkat(dirfd(dir), entry->d_name, 0);
}

// Reads the whole folder, sweeping leftovers; collects the regular files
// ending in `suffix` unless `names` is null.
bool scan(DIR *dir, const char *suffix, std::vector<std::string> *names,
          kb_sweep sweep, kb_root root) {
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(dir);
    if (entry == nullptr)
      return errno == 0;
    if (kb_is_temp_name(entry->d_name)) {
      if (sweep == kb_sweep::temp_files)
        remove_if_temp_file(dir, entry);
      continue;
    }
    if (names == nullptr || !kb_has_suffix(entry->d_name, suffix))
      continue;
    // The entry's type spares a stat per file; links and file systems that
    // do not report types still need one.
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type != DT_REG && entry->d_type != DT_DIR &&
        !is_regular_file(dir, entry->d_name, &regular, root))
      return false;
    if (regular)
      names->emplace_back(entry->d_name);
  }
}

} // namespace

int kb_get_files_in_folder_at(int folder, const char *suffix, kb_list **list,
                              kb_sweep sweep, kb_root root) {
  try {
    DirPtr dir(open_listing(folder));
    if (!dir)
      return 0;
    auto listing = std::make_unique<kb_list>();
    if (!scan(dir.get(), suffix, &listing->names, sweep, root))
      return 0;
    std::sort(listing->names.begin(), listing->names.end());
    *list = listing.release();
    return 1;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return 0;
  }
}

int kb_remove_temp_files_at(int folder) {
  DirPtr dir(open_listing(folder));
  // Nothing is listed, so nothing is resolved.
  return dir && scan(dir.get(), nullptr, nullptr, kb_sweep::temp_files,
                     kb_root::unset())
             ? 1
             : 0;
}

int kb_list_for_each(const kb_list *list, kb_list_callback callback,
                     void *user) {
  if (list == nullptr)
    return 1;
  for (std::size_t index = 0; index < list->names.size(); ++index) {
    if (!callback(list, list->names[index].c_str(), index, user))
      return 0;
  }
  return 1;
}

int kb_list_get(const kb_list *list, std::size_t index, const char **element) {
  if (list == nullptr || index >= list->names.size()) {
    *element = nullptr;
    return 0;
  }
  *element = list->names[index].c_str();
  return 1;
}

std::size_t kb_list_size(const kb_list *list) {
  return list == nullptr ? 0 : list->names.size();
}

void kb_list_free(kb_list *list) { delete list; }
