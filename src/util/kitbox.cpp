/*
 * Backs folder listings, account lookups and file replacement with system calls, and turns their
 * failures into a result plus errno, so std::bad_alloc becomes ENOMEM. A listing is read from the
 * folder, filtered, sorted and released to the caller as a kb_list. A write resolves the account
 * first, then fills a temporary file beside the target, sets mode and owner, flushes, renames and
 * flushes the folder. The last account found is kept between writes. replace_file builds temporary
 * names and is_temp_name recognises them, so the two must change together.
 */
#include "util/kitbox.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Nothing changes the names once kb_get_files_in_folder has released the list, so pointers handed
// out by kb_list_get and kb_list_for_each stay valid until kb_list_free.
struct kb_list {
  std::vector<std::string> names;
};

char *kb_strdup_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = nullptr;
  // After a failure the content of `text` is not defined, so the negative length decides, not the
  // pointer.
  int length = vasprintf(&text, format, args);
  va_end(args);
  return length < 0 ? nullptr : text;
}

static bool ends_with(const char *text, std::size_t length,
                      const char *suffix) {
  std::size_t suffix_length = std::strlen(suffix);
  // The length test comes first because the subtraction would otherwise point before the text:
  // "json" (4) is rejected against ".json" (5) without a comparison. An empty suffix matches every
  // name.
  return length >= suffix_length &&
         std::memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

char *kb_str_extract(const char *name, const char *prefix, const char *suffix) {
  std::size_t prefix_length = std::strlen(prefix);
  if (std::strncmp(name, prefix, prefix_length) == 0)
    name += prefix_length;
  // Measured after the prefix is gone, so prefix and suffix cannot claim the same characters.
  // "pre-x.json" without "pre-" has length 6, and dropping the 5 of ".json" leaves "x".
  std::size_t length = std::strlen(name);
  if (ends_with(name, length, suffix))
    length -= std::strlen(suffix);
  return strndup(name, length);
}

namespace {

struct DirCloser {
  void operator()(DIR *dir) const noexcept { (void)closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A regular file, through symlinks; dangling or looping links are not.
// Returns false with errno set when the entry cannot be examined.
bool is_regular_file(DIR *dir, const char *name, bool *regular) {
  struct stat status;
  // Looking the name up relative to the open folder needs no joined path; the zero flag makes the
  // call follow links.
  if (fstatat(dirfd(dir), name, &status, 0) == 0) {
    *regular = S_ISREG(status.st_mode);
    return true;
  }
  // ENOENT also covers an entry deleted since readdir returned it, so a file vanishing during the
  // walk is left out instead of failing the listing.
  if (errno == ENOENT || errno == ELOOP) {
    *regular = false;
    return true;
  }
  return false;
}

// Appends in the order readdir yields, unsorted. After a failure `names` may hold part of the
// folder, which the caller throws away.
bool collect_names(DIR *dir, const char *suffix,
                   std::vector<std::string> *names) {
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every round because examining a dangling link leaves ENOENT behind.
    errno = 0;
    const dirent *entry = readdir(dir);
    if (entry == nullptr)
      return errno == 0;
    if (!ends_with(entry->d_name, std::strlen(entry->d_name), suffix))
      continue;
    // The entry's type spares a stat per file; links and file systems that
    // do not report types still need one.
    bool regular = entry->d_type == DT_REG;
    // Folders are ruled out by type alone. A link or an unknown type goes through is_regular_file,
    // which overwrites `regular`.
    if (entry->d_type != DT_REG && entry->d_type != DT_DIR &&
        !is_regular_file(dir, entry->d_name, &regular))
      return false;
    if (regular)
      names->emplace_back(entry->d_name);
  }
}

} // namespace

int kb_get_files_in_folder(const char *folder, const char *suffix,
                           kb_list **list) {
  DirPtr dir(opendir(folder));
  if (!dir)
    return 0;
  try {
    // The unique_ptr owns the list until release, so each failure path frees it and leaves `*list`
    // untouched.
    auto listing = std::make_unique<kb_list>();
    if (!collect_names(dir.get(), suffix, &listing->names))
      return 0;
    // readdir promises no order. std::string compares bytes, so "Z.json" sorts before "a.json".
    std::sort(listing->names.begin(), listing->names.end());
    *list = listing.release();
    return 1;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return 0;
  }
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

// `*element` is written on both paths: with two names, index 1 gives the second and index 2 gives
// null.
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

struct Account {
  uid_t uid;
  gid_t gid;
};

// Calls a getpwnam_r-style `lookup`, growing the buffer while the entry does
// not fit (a group with many members can need more than the hint).
template <typename Entry, typename Lookup>
bool look_up(Lookup lookup, const char *name, Entry *entry,
             std::vector<char> *buffer) {
  // The caller owns the buffer because the string fields of `entry` point into it.
  for (;;) {
    Entry *found = nullptr;
    int error = lookup(name, entry, buffer->data(), buffer->size(), &found);
    if (found != nullptr)
      return true;
    // No entry with error 0 means the name does not exist, reported as ENOENT. ERANGE doubles the
    // buffer until it has reached 2^24 bytes: from 16384 that takes ten doublings, after which
    // ERANGE is returned.
    if (error != ERANGE || buffer->size() >= (1u << 24)) {
      errno = error != 0 ? error : ENOENT;
      return false;
    }
    buffer->resize(buffer->size() * 2);
  }
}

bool look_up_account(const char *owner, const char *group, Account *account) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, and the fallback applies.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd user;
  if (!look_up(getpwnam_r, owner, &user, &buffer))
    return false;
  account->uid = user.pw_uid;
  account->gid = user.pw_gid;
  if (group == nullptr)
    return true;
  ::group entry;
  // Reuses the buffer, possibly already grown. That overwrites the strings of `user`, of which
  // only the numeric ids were needed.
  if (!look_up(getgrnam_r, group, &entry, &buffer))
    return false;
  account->gid = entry.gr_gid;
  return true;
}

// A run stores hundreds of documents for one account; without this every
// store read the account database again. Only successful lookups are kept.
bool look_up_account_once(const char *owner, const char *group,
                          Account *account) {
  static struct {
    bool valid = false;
    std::string owner;
    bool has_group = false;
    std::string group;
    Account account{};
  } last;
  // `has_group` keeps a null group apart from an empty group name, since both are stored as "".
  // Owner and group must both match, so "nobody" with "adm" does not answer for "nobody" alone.
  if (last.valid && last.owner == owner &&
      last.has_group == (group != nullptr) &&
      (group == nullptr || last.group == group)) {
    *account = last.account;
    return true;
  }
  if (!look_up_account(owner, group, account))
    return false;
  // The string assignments can throw. Clearing `valid` first and setting it last keeps a
  // half-updated entry from ever being used.
  last.valid = false;
  last.owner = owner;
  last.has_group = group != nullptr;
  last.group = group != nullptr ? group : "";
  last.account = *account;
  last.valid = true;
  return true;
}

// Closes the descriptor and removes the temporary file unless committed,
// leaving errno as the failure set it.
class TempFile {
public:
  // Takes over the descriptor and the duty to unlink `path`. Copying is deleted because two owners
  // would close and unlink twice.
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile() {
    int saved = errno;
    if (fd_ >= 0)
      (void)close(fd_);
    if (!committed_)
      (void)unlink(path_.c_str());
    errno = saved;
  }
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  // close can report a write error that came late, so its result counts. `fd_` is cleared
  // beforehand, so the destructor does not close the number again even when this close fails.
  bool close_checked() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }
  void commit() { committed_ = true; }

private:
  std::string path_;
  int fd_;
  bool committed_ = false;
};

// write may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the remaining
// 6. Length zero succeeds without a call.
bool write_all(int fd, const char *data, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // Zero bytes taken would repeat forever, so it is turned into an error.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

bool sync_folder(const std::string &folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  int result = fsync(fd);
  // close may change errno, and the caller needs the one from fsync.
  int saved = errno;
  (void)close(fd);
  errno = saved;
  return result == 0;
}

// "f/doc.json" gives "f", "doc.json" gives ".", and "/doc.json" gives "/", where substr alone
// would give an empty string.
std::string folder_of(const std::string &path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool replace_file(const char *path, const char *data, std::size_t length,
                  mode_t mode, const Account &account) {
  std::string target(path);
  std::size_t slash = target.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  // The name starts with "." and ends in random characters, so no folder
  // walk for a suffix such as ".json" ever picks up a leftover one.
  std::string temp = target.substr(0, base) + "." + target.substr(base) +
                     kb_temp_infix + "XXXXXX";
  // Fills in the X characters of `temp` itself, so TempFile must be built afterwards to hold the
  // real name. The file shares the target's folder because rename cannot cross file systems.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return false;
  TempFile file(temp, fd);
  // The order matters: content, mode and owner are set and flushed before the rename, so the
  // target's name never leads to a half-written file. fchmod sets the exact mode, as the umask
  // affects only creation.
  if (!write_all(file.fd(), data, length) || fchmod(file.fd(), mode) != 0 ||
      fchown(file.fd(), account.uid, account.gid) != 0 ||
      fsync(file.fd()) != 0 || !file.close_checked() ||
      rename(file.path().c_str(), path) != 0)
    return false;
  // Once rename succeeds the temporary name is gone, and the destructor has nothing to unlink.
  file.commit();
  // Without this the rename itself may not survive a power cut.
  return sync_folder(folder_of(target));
}

} // namespace

int kb_write_file_with_sync_owner(const char *path, const void *data,
                                  std::size_t length, mode_t mode,
                                  const char *owner, const char *group) {
  try {
    Account account;
    // Comes before any file is created, so an unknown user or group leaves the folder untouched.
    if (!look_up_account_once(owner, group, &account))
      return 0;
    return replace_file(path, static_cast<const char *>(data), length, mode,
                        account)
               ? 1
               : 0;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return 0;
  }
}

namespace {

// The name mkostemp gives a temporary file of replace_file.
bool is_temp_name(const char *name) {
  // sizeof counts the terminating null, hence the minus one.
  const std::size_t infix_length = sizeof kb_temp_infix - 1, random = 6;
  std::size_t length = std::strlen(name);
  // "." + at least one character of the target's name + infix + random.
  if (name[0] != '.' || length < 2 + infix_length + random)
    return false;
  // Counted from the end: ".a.json.kbtmp.Ab12Cd" has 20 characters, so the infix of 7 must start
  // at 20 - 6 - 7 = 7.
  const char *infix = name + length - random - infix_length;
  if (std::memcmp(infix, kb_temp_infix, infix_length) != 0)
    return false;
  for (const char *c = infix + infix_length; *c != '\0'; ++c) {
    bool alnum = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                 (*c >= '0' && *c <= '9');
    if (!alnum)
      return false;
  }
  return true;
}

// Unlinks `name` when it is a regular file, not a link or folder that
// merely looks like one of ours.
bool remove_if_temp_file(DIR *dir, const char *name) {
  struct stat status;
  // An entry that vanished before this call or before the unlink counts as removed, since the goal
  // is already met.
  if (fstatat(dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (!S_ISREG(status.st_mode))
    return true;
  return unlinkat(dirfd(dir), name, 0) == 0 || errno == ENOENT;
}

} // namespace

int kb_remove_temp_files(const char *folder) {
  DirPtr dir(opendir(folder));
  if (!dir)
    return 0;
  for (;;) {
    // Removing an entry may leave ENOENT in errno, which would make the end of the folder look
    // like an error.
    errno = 0;
    const dirent *entry = readdir(dir.get());
    if (entry == nullptr)
      return errno == 0 ? 1 : 0;
    if (is_temp_name(entry->d_name) &&
        !remove_if_temp_file(dir.get(), entry->d_name))
      return 0;
  }
}

int kb_sync_parent_folder(const char *path) {
  try {
    // Building the strings can throw, so the conversion of `path` sits inside the try as well.
    return sync_folder(folder_of(path)) ? 1 : 0;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return 0;
  }
}
