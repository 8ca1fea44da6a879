#include "util/kb/account.hpp"

#include <cerrno>
#include <new>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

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
