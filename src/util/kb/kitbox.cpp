#include "util/kb/kitbox.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/kb/fd.hpp"

struct kb_list {
  std::vector<std::string> names;
};

char *kb_strdup_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = nullptr;
  int length = vasprintf(&text, format, args);
  va_end(args);
  return length < 0 ? nullptr : text;
}

char *kb_path_for_message(const char *folder, const char *name) {
  static const char short_forms[] = "abtnvfr";
  std::string text = folder;
  text += '/';
  for (const char *at = name; *at != '\0'; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte >= 0x20 && byte != 0x7f) {
      text += *at;
    } else if (byte >= '\a' && byte <= '\r') {
      text += '\\';
      text += short_forms[byte - '\a'];
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      text += escape;
    }
  }
  return strdup(text.c_str());
}

bool kb_may_follow(const struct stat &link) {
  return link.st_uid == 0 || link.st_uid == geteuid();
}

int kb_open_at(int at, const char *name, int flags) {
  // The entry may be replaced while it is looked at: look again, a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = openat(at, name, flags | O_NOFOLLOW);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR))
      return fd;
    const int error = errno;
    // The link itself, held: its target cannot change once it is read here.
    unique_fd link(openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (!link || fstat(link.get(), &status) != 0)
      return -1;
    if (!S_ISLNK(status.st_mode)) {
      if (error == ENOTDIR && !S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      continue;
    }
    if (!kb_may_follow(status)) {
      errno = EACCES;
      return -1;
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(link.get(), "", target, sizeof target);
    if (length < 0)
      return -1;
    if (static_cast<std::size_t>(length) == sizeof target) {
      errno = ENAMETOOLONG;
      return -1;
    }
    target[length] = '\0';
    return openat(at, target, flags);
  }
  errno = ELOOP;
  return -1;
}

static bool ends_with(const char *text, std::size_t length,
                      const char *suffix) {
  std::size_t suffix_length = std::strlen(suffix);
  return length >= suffix_length &&
         std::memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

char *kb_str_extract(const char *name, const char *prefix, const char *suffix) {
  std::size_t prefix_length = std::strlen(prefix);
  if (std::strncmp(name, prefix, prefix_length) == 0)
    name += prefix_length;
  std::size_t length = std::strlen(name);
  if (ends_with(name, length, suffix))
    length -= std::strlen(suffix);
  return strndup(name, length);
}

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

// A regular file, through a symlink that may be followed; dangling, looping
// and refused links are not. Returns false with errno set when the entry
// cannot be examined.
bool is_regular_file(DIR *dir, const char *name, bool *regular) {
  struct stat status;
  *regular = false;
  if (fstatat(dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT; // gone since it was listed
  if (S_ISLNK(status.st_mode)) {
    if (!kb_may_follow(status))
      return true;
    if (fstatat(dirfd(dir), name, &status, 0) != 0)
      return errno == ENOENT || errno == ELOOP;
  }
  *regular = S_ISREG(status.st_mode);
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
bool scan(DIR *dir, const char *suffix, std::vector<std::string> *names) {
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(dir);
    if (entry == nullptr)
      return errno == 0;
    if (kb_is_temp_name(entry->d_name)) {
      remove_if_temp_file(dir, entry);
      continue;
    }
    if (names == nullptr ||
        !ends_with(entry->d_name, std::strlen(entry->d_name), suffix))
      continue;
    // The entry's type spares a stat per file; links and file systems that
    // do not report types still need one.
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type != DT_REG && entry->d_type != DT_DIR &&
        !is_regular_file(dir, entry->d_name, &regular))
      return false;
    if (regular)
      names->emplace_back(entry->d_name);
  }
}

} // namespace

int kb_get_files_in_folder_at(int folder, const char *suffix, kb_list **list) {
  try {
    DirPtr dir(open_listing(folder));
    if (!dir)
      return 0;
    auto listing = std::make_unique<kb_list>();
    if (!scan(dir.get(), suffix, &listing->names))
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
  return dir && scan(dir.get(), nullptr, nullptr) ? 1 : 0;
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

namespace {

// Calls a getpwnam_r-style `lookup`, growing the buffer while the entry does
// not fit (a group with many members can need more than the hint).
template <typename Entry, typename Lookup>
bool look_up(Lookup lookup, const char *name, Entry *entry,
             std::vector<char> *buffer) {
  for (;;) {
    Entry *found = nullptr;
    int error = lookup(name, entry, buffer->data(), buffer->size(), &found);
    if (found != nullptr)
      return true;
    if (error != ERANGE || buffer->size() >= (1u << 24)) {
      errno = error != 0 ? error : ENOENT;
      return false;
    }
    buffer->resize(buffer->size() * 2);
  }
}

} // namespace

int kb_look_up_account(const char *owner, const char *group,
                       kb_account *account) {
  try {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd user;
    if (!look_up(getpwnam_r, owner, &user, &buffer))
      return 0;
    account->uid = user.pw_uid;
    account->gid = user.pw_gid;
    if (group == nullptr)
      return 1;
    ::group entry;
    if (!look_up(getgrnam_r, group, &entry, &buffer))
      return 0;
    account->gid = entry.gr_gid;
    return 1;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return 0;
  }
}
