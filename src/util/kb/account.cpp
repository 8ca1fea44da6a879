#include "util/kb/account.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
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

bool fail(kb_account_failure *failure, kb_account_fault fault, int error) {
  if (failure != nullptr)
    failure->fault = fault;
  errno = error;
  return false;
}

// The whole of the file `path` beneath `root`, read only when it is a
// regular file, so that neither a FIFO nor a device can hold the run.
// Bounded by what is read, not by the size the file claims, which may grow.
bool read_beneath(int root, const char *path, std::string *text,
                  kb_account_failure *failure) {
  if (failure != nullptr)
    failure->file = path;
  unique_fd fd(kb_open_beneath(
      root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, root));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0)
    return fail(failure, kb_account_fault::error, errno);
  if (!S_ISREG(status.st_mode))
    return fail(failure, kb_account_fault::not_regular, EINVAL);
  text->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return fail(failure, kb_account_fault::error, errno);
    if (got == 0)
      return true;
    if (text->size() + static_cast<std::size_t>(got) > kb_account_file_limit)
      return fail(failure, kb_account_fault::error, EFBIG);
    text->append(chunk, static_cast<std::size_t>(got));
  }
}

// Field `index` (from 0) of the colon-separated `line`; false when the
// line has fewer.
bool field(std::string_view line, std::size_t index, std::string_view *out) {
  for (; index > 0; --index) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return false;
    line.remove_prefix(colon + 1);
  }
  *out = line.substr(0, line.find(':'));
  return true;
}

// A decimal id that fits `Id` and is not -1 (fchown's "unchanged"). The
// C library skips a line whose id it cannot read, which would let a later
// entry of the same name decide; here the first entry does.
template <typename Id> bool parse_id(std::string_view text, Id *id) {
  const Id unchanged = static_cast<Id>(-1);
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 10)
    return false;
  for (const char digit : text) {
    if (digit < '0' || digit > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(digit - '0');
  }
  if (value >= unchanged)
    return false;
  *id = static_cast<Id>(value);
  return true;
}

// The first line of `text` whose first field is `name`, skipping blank
// lines and comments as the C library does.
bool find_entry(std::string_view text, const char *name,
                std::string_view *entry) {
  const std::string_view wanted = name;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string_view first;
    if (line.empty() || line[0] == '#' || !field(line, 0, &first))
      continue;
    if (first == wanted) {
      *entry = line;
      return true;
    }
  }
  return false;
}

// The line of `name` in the file `path` beneath `root`, read into `text`.
bool entry_of(int root, const char *path, const char *name, std::string *text,
              std::string_view *entry, kb_account_failure *failure) {
  if (!read_beneath(root, path, text, failure))
    return false;
  return find_entry(*text, name, entry) ||
         fail(failure, kb_account_fault::unknown, ENOENT);
}

// Field `index` of `entry` as an id.
template <typename Id>
bool id_field(std::string_view entry, std::size_t index, Id *id,
              kb_account_failure *failure) {
  std::string_view text;
  return (field(entry, index, &text) && parse_id(text, id)) ||
         fail(failure, kb_account_fault::bad_id, ERANGE);
}

} // namespace

int kb_look_up_account_beneath(int root, const char *owner, const char *group,
                               kb_account *account,
                               kb_account_failure *failure) {
  try {
    std::string text;
    std::string_view entry;
    kb_account found{};
    // name:password:uid:gid:... and name:password:gid:members
    if (!entry_of(root, "etc/passwd", owner, &text, &entry, failure) ||
        !id_field(entry, 2, &found.uid, failure) ||
        !id_field(entry, 3, &found.gid, failure))
      return 0;
    if (group != nullptr &&
        (!entry_of(root, "etc/group", group, &text, &entry, failure) ||
         !id_field(entry, 2, &found.gid, failure)))
      return 0;
    *account = found;
    return 1;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return 0;
  }
}
