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
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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

namespace {

// The length of the UTF-8 sequence at `text` that may print as it is: a
// well-formed character that is neither a control (C0, DEL, C1) nor a
// bidirectional override or isolate, which would reorder what follows it on
// the line. Zero when the byte at `text` has to be escaped.
std::size_t printable_length(const unsigned char *text) {
  const unsigned char lead = text[0];
  if (lead < 0x80)
    return lead >= 0x20 && lead != 0x7f ? 1 : 0;
  std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                       : lead >= 0xe0 && lead <= 0xef ? 3
                       : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                      : 0;
  char32_t code = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xc0) != 0x80)
      return 0; // also stops at the terminating null
    code = (code << 6) | (text[i] & 0x3f);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (length == 0 || code < least[length] || code > 0x10ffff ||
      (code >= 0xd800 && code <= 0xdfff) || code <= 0x9f ||
      (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069))
    return 0;
  return length;
}

// Appends `text` escaped, unit by unit (a character or an escape), while the
// result stays within `limit` bytes.
void append_escaped(std::string *out, const char *text,
                    std::size_t limit = std::string::npos) {
  static const char short_forms[] = "abtnvfr";
  const auto *at = reinterpret_cast<const unsigned char *>(text);
  while (*at != '\0') {
    char unit[5];
    std::size_t length = printable_length(at), taken = length;
    if (length != 0) {
      std::memcpy(unit, at, length);
    } else if (*at >= '\a' && *at <= '\r') {
      unit[0] = '\\';
      unit[1] = short_forms[*at - '\a'];
      length = 2;
      taken = 1;
    } else {
      std::snprintf(unit, sizeof unit, "\\x%02x", *at);
      length = 4;
      taken = 1;
    }
    if (limit != std::string::npos && out->size() + length > limit)
      return;
    out->append(unit, length);
    at += taken;
  }
}

} // namespace

char *kb_path_for_message(const char *folder, const char *name) {
  try {
    std::string text = folder;
    text += '/';
    append_escaped(&text, name);
    return strdup(text.c_str());
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}

void kb_escape_in_place(char *text, std::size_t size) {
  try {
    std::string escaped;
    append_escaped(&escaped, text, size - 1);
    std::memcpy(text, escaped.c_str(), escaped.size() + 1);
  } catch (const std::bad_alloc &) {
    text[0] = '\0'; // nothing unescaped reaches the trail
  }
}

namespace {

bool may_follow(uid_t owner) { return owner == 0 || owner == geteuid(); }

} // namespace

bool kb_may_follow(const struct stat &link) { return may_follow(link.st_uid); }

namespace {

// As the kernel: a path may go through at most this many links.
const int max_hops = 40;

// What the resolver judges of one component.
struct node {
  dev_t device;
  ino_t inode;
  mode_t mode;
  uid_t owner;
  std::uint64_t mount; // when the kernel tells (Linux 5.8 on)
  bool mount_known;
  bool looked; // false: only `device` is known, from the folder's holder
};

// The status of `name` in `at` (of `at` itself for ""), from what the kernel
// holds: a mount whose server does not answer must not hold the run before
// it is refused.
bool look(int at, const char *name, node *status) {
  struct statx seen;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC |
                    (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(at, name, flags, STATX_TYPE | STATX_UID | STATX_INO | STATX_MNT_ID,
            &seen) != 0)
    return false;
  status->device = makedev(seen.stx_dev_major, seen.stx_dev_minor);
  status->inode = seen.stx_ino;
  status->mode = seen.stx_mode;
  status->owner = seen.stx_uid;
  status->mount = seen.stx_mnt_id;
  // Emulators may pass the mask on without the ID.
  status->mount_known =
      (seen.stx_mask & STATX_MNT_ID) != 0 && seen.stx_mnt_id != 0;
  status->looked = true;
  return true;
}

// Whether `inner`, found in the folder `outer` (open as `outer_fd`), is on
// the folder's file system. An overlay reports its files with the device of
// the layer that holds them: where the kernel tells mount IDs, such a file
// is known by the overlay's own; without them, a file of an overlay cannot
// be told from a mount and is taken.
bool same_file_system(int outer_fd, node *outer, const node &inner) {
  if (outer->device == inner.device)
    return true;
  if (!outer->looked && !look(outer_fd, "", outer))
    return false;
  if (outer->mount_known && inner.mount_known)
    return outer->mount == inner.mount;
  struct statfs where;
  return !S_ISDIR(inner.mode) && fstatfs(outer_fd, &where) == 0 &&
         where.f_type == OVERLAYFS_SUPER_MAGIC;
}

bool fail(int error) {
  errno = error;
  return false;
}

// Reads the link `fd` into `target`.
bool read_link(int fd, std::string *target) {
  char text[PATH_MAX];
  const ssize_t length = readlinkat(fd, "", text, sizeof text);
  if (length < 0)
    return false;
  if (static_cast<std::size_t>(length) == sizeof text)
    return fail(ENAMETOOLONG);
  target->assign(text, static_cast<std::size_t>(length));
  return true;
}

// A resolution under way: where it stands and what is left of the path.
// At its end `current` is the object (O_PATH), `parent` the folder it was
// found in, and `name` its name there (empty when reached as "." or "..").
struct walk {
  int at; // the starting folder, where `current` and `parent` are null
  node here;
  unique_fd current;
  unique_fd parent;
  std::string name;
  std::string rest;
  int hops = 0;
  bool through_link = false; // a trusted link chose where the rest leads

  int fd() const { return current ? current.get() : at; }
  int parent_fd() const { return parent ? parent.get() : at; }
};

// The next component of the walk's path, removed from it.
std::string next_component(walk *w) {
  const std::size_t slash = w->rest.find('/');
  std::string component = w->rest.substr(0, slash);
  w->rest.erase(0, slash == std::string::npos ? w->rest.size() : slash + 1);
  return component;
}

// An absolute path goes on from the root folder.
bool start_at_root(walk *w) {
  w->current.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!w->current || !look(w->current.get(), "", &w->here))
    return false;
  w->parent.reset();
  w->name.clear();
  return true;
}

// Goes on where the link `link` (status `status`) points, when it may.
bool follow_link(walk *w, int link, const node &status) {
  if (!may_follow(status.owner))
    return fail(EACCES);
  if (++w->hops > max_hops)
    return fail(ELOOP);
  std::string target;
  if (!read_link(link, &target))
    return false;
  if (!w->rest.empty())
    target += '/' + w->rest;
  w->rest = std::move(target);
  w->through_link = true;
  return w->rest[0] != '/' || start_at_root(w);
}

// One component: a link is followed, anything else is stepped into.
bool step(walk *w, const std::string &component) {
  unique_fd next(
      openat(w->fd(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  node status;
  if (!next || !look(next.get(), "", &status))
    return false;
  if (S_ISLNK(status.mode))
    return follow_link(w, next.get(), status);
  if (!w->through_link && !same_file_system(w->fd(), &w->here, status))
    return fail(EACCES); // a mount inside the tree, like a foreign link
  if (!w->rest.empty() && !S_ISDIR(status.mode))
    return fail(ENOTDIR);
  w->parent = std::move(w->current);
  w->name = component == ".." ? std::string() : component;
  w->current = std::move(next);
  w->here = status;
  return true;
}

// Resolves `path` from the open folder `at` (status `start`) one component
// at a time, judging each link met (kb_may_follow) and each mount crossed,
// at every hop.
bool resolve(int at, const node &start, const char *path, walk *w) {
  w->at = at;
  w->here = start;
  w->rest = path;
  if (w->rest[0] == '/' && !start_at_root(w))
    return false;
  while (!w->rest.empty()) {
    const std::string component = next_component(w);
    if (!component.empty() && component != "." && !step(w, component))
      return false;
  }
  if (!w->current)
    w->current.reset(openat(at, ".", O_PATH | O_CLOEXEC));
  return bool(w->current);
}

// Opens, as `flags` say, what the walk `w` resolved to, and checks that it
// is what was judged. Zero when it is not (replaced since): try again.
int open_resolved(const walk &w, int flags, struct stat *opened) {
  unique_fd fd(w.name.empty()
                   ? openat(w.current.get(), ".", flags)
                   : openat(w.parent_fd(), w.name.c_str(), flags | O_NOFOLLOW));
  if (!fd)
    return errno == ELOOP ? 0 : -1; // ELOOP: the name became a link
  if (fstat(fd.get(), opened) != 0)
    return -1;
  if (opened->st_dev != w.here.device || opened->st_ino != w.here.inode)
    return 0;
  return fd.release();
}

// The common case, a name in the folder that is no link: judged by its
// status, then opened by name. Zero when the slow way has to decide.
int open_plain(int at, node *folder, const char *name, int flags,
               struct stat *opened) {
  walk w;
  if (name[0] == '\0' || std::strchr(name, '/') != nullptr ||
      std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
    return 0;
  if (!look(at, name, &w.here))
    return -1;
  if (S_ISLNK(w.here.mode))
    return 0;
  if (!same_file_system(at, folder, w.here)) {
    errno = EACCES;
    return -1;
  }
  w.at = at;
  w.name = name;
  return open_resolved(w, flags, opened);
}

int open_in(int at, node folder, const char *name, int flags,
            struct stat *status) {
  struct stat opened;
  // An entry may be replaced between its resolution and the open: then the
  // opened file is not the one judged, and the resolution starts again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = attempt == 0 ? open_plain(at, &folder, name, flags, &opened) : 0;
    if (fd == 0) {
      walk w;
      if (!resolve(at, folder, name, &w))
        return -1;
      fd = open_resolved(w, flags, &opened);
    }
    if (fd < 0)
      return -1;
    if (fd == 0)
      continue;
    if (status != nullptr)
      *status = opened;
    return fd;
  }
  errno = ELOOP;
  return -1;
}

} // namespace

int kb_open_in(kb_folder folder, const char *name, int flags,
               struct stat *status) {
  node start{};
  start.device = folder.device;
  // What an overlay's file is judged by, known once per folder: a file of
  // an overlay reports its layer's device, not the folder's.
  start.mount = folder.mount;
  start.mount_known = start.looked = folder.mount != 0;
  return open_in(folder.fd, start, name, flags, status);
}

bool kb_mount_id(int fd, std::uint64_t *mount) {
  node status;
  if (!look(fd, "", &status))
    return false;
  *mount = status.mount_known ? status.mount : 0;
  return true;
}

int kb_open_at(int at, const char *name, int flags, struct stat *status) {
  node start;
  if (!look(at, "", &start))
    return -1;
  return open_in(at, start, name, flags, status);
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

// A regular file, through links that may be followed and no mount; what
// the resolver refuses (a foreign link anywhere on the way, a dangling or
// looping link, a mount) is not. Returns false with errno set when the
// entry cannot be examined.
bool is_regular_file(DIR *dir, const char *name, bool *regular) {
  node start;
  walk found;
  *regular = false;
  if (!look(dirfd(dir), "", &start) ||
      !resolve(dirfd(dir), start, name, &found))
    return errno == ENOENT || errno == EACCES || errno == ELOOP ||
           errno == ENOTDIR;
  *regular = S_ISREG(found.here.mode);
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
