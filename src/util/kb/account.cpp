#include "util/kb/account.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "util/kb/fd.hpp"
#include "util/kb/resolve.hpp"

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

namespace {

struct FileCloser {
  void operator()(FILE *file) const noexcept { (void)std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr open_beneath(int root, const char *path) {
  unique_fd fd(kb_open_beneath(root, path, O_RDONLY | O_CLOEXEC, root));
  FilePtr file(fd ? fdopen(fd.get(), "re") : nullptr);
  if (file)
    (void)fd.release(); // the stream closes it
  return file;
}

// The entry named `name` of the file `path` beneath `root`, read with an
// fgetpwent_r-style `next` (which puts the stream back on ERANGE).
template <typename Entry, typename Next, typename Name>
bool find_in(int root, const char *path, Next next, Name name_of,
             const char *name, Entry *entry, std::vector<char> *buffer) {
  FilePtr file = open_beneath(root, path);
  if (!file)
    return false;
  for (;;) {
    Entry *found = nullptr;
    const int error =
        next(file.get(), entry, buffer->data(), buffer->size(), &found);
    if (found != nullptr) {
      if (std::strcmp(name_of(*found), name) == 0)
        return true;
      continue;
    }
    if (error == ERANGE && buffer->size() < (1u << 24)) {
      buffer->resize(buffer->size() * 2);
      continue;
    }
    errno = error == 0 ? ENOENT : error;
    return false;
  }
}

} // namespace

int kb_look_up_account_beneath(int root, const char *owner, const char *group,
                               kb_account *account) {
  try {
    std::vector<char> buffer(16384);
    passwd user;
    if (!find_in(
            root, "etc/passwd", fgetpwent_r,
            [](const passwd &p) { return p.pw_name; }, owner, &user, &buffer))
      return 0;
    account->uid = user.pw_uid;
    account->gid = user.pw_gid;
    if (group == nullptr)
      return 1;
    ::group entry;
    if (!find_in(
            root, "etc/group", fgetgrent_r,
            [](const ::group &g) { return g.gr_name; }, group, &entry, &buffer))
      return 0;
    account->gid = entry.gr_gid;
    return 1;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return 0;
  }
}
