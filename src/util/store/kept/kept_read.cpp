/*
 * Opens, reads, lists and removes the kept set. A caller opens the set first; the record reader
 * and the lister work from that descriptor, and each entry listed carries the descriptor of the
 * folder it is in, from which its file can then be read. The opens refuse a symlink as the last
 * name. Dropping works from the parent folder instead: the set is renamed first and emptied only
 * under its dropped name.
 */
#include "util/store/kept/kept_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include "util/kb/listing.hpp"
#include "util/kb/owned.hpp"
#include "util/kb/text.hpp"
#include "util/store/durable.hpp"

namespace {

struct DirCloser {
  void operator()(DIR *dir) const noexcept { (void)closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A stream over a duplicate of the open folder `fd`, from its start.
DirPtr listing_of(int fd) {
  // The duplicate shares its position with `fd`, which an earlier listing may have left at the
  // end, hence the rewind. If fdopendir fails, `copy` still owns the descriptor and closes it.
  unique_fd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  DirPtr dir(copy ? fdopendir(copy.get()) : nullptr);
  if (dir) {
    (void)copy.release(); // the stream owns it now
    rewinddir(dir.get());
  }
  return dir;
}

// Removes what the open folder `fd` holds, one level of folders deep.
bool remove_entries(int fd, bool descend) {
  DirPtr dir(listing_of(fd));
  if (!dir)
    return false;
  bool ok = true;
  while (const dirent *entry = readdir(dir.get())) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
      continue;
    unique_fd part;
    // What opens as a folder is emptied, then removed; a plain file or a symlink fails this open
    // and is unlinked by name. A failure makes `ok` false for good, but the loop goes on. In the
    // nested call a further folder cannot be unlinked, so the result is false.
    if (descend &&
        (part = unique_fd(openat(
             fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))))
      ok = remove_entries(part.get(), false) &&
           unlinkat(fd, name, AT_REMOVEDIR) == 0 && ok;
    else if (unlinkat(fd, name, 0) != 0)
      ok = false;
  }
  return ok;
}

// The documents and links the set's folder `from` keeps for `tag`.
bool list_part(int from, const std::string &tag,
               std::vector<kept_entry> *entries) {
  DirPtr dir(listing_of(from));
  if (!dir)
    return false;
  const std::size_t first = entries->size();
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent *entry = readdir(dir.get());
    if (entry == nullptr)
      break;
    if (!kb_has_suffix(entry->d_name, kept_format::document_suffix) ||
        kb_is_temp_name(entry->d_name))
      continue;
    struct stat status;
    if (fstatat(from, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))
      entries->push_back(
          {tag, entry->d_name, from, bool(S_ISLNK(status.st_mode))});
  }
  if (errno != 0)
    return false;
  // readdir promises no order, so the names added by this call are sorted; entries of earlier
  // calls stay in front, untouched.
  std::sort(
      entries->begin() + static_cast<std::ptrdiff_t>(first), entries->end(),
      [](const kept_entry &a, const kept_entry &b) { return a.name < b.name; });
  return true;
}

} // namespace

bool open_kept_part(int set, const char *tag, unique_fd *fd) {
  fd->reset(openat(
      set, tag, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC));
  return bool(*fd);
}

bool open_kept_set(int parent, const char *name, unique_fd *fd) {
  unique_fd opened(
      openat(parent, name,
             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC));
  struct stat status;
  if (!opened || fstat(opened.get(), &status) != 0)
    return false;
  // Judged through the descriptor, so what was checked is what the caller gets. Any permission for
  // group or others refuses it: 0700 & 077 is 0, but 0750 & 077 is 050.
  if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
    errno = EPERM;
    return false;
  }
  *fd = std::move(opened);
  return true;
}

bool read_kept_record(int set, upgrade_id *id) {
  unique_fd fd(
      openat(set, kept_format::record_name,
             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOATIME | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0)
    return false;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // One byte past the limit tells a record too long for one.
  std::string text(kept_format::record_limit + 1, '\0');
  std::size_t got = 0;
  if (!kb_read_at(fd.get(), text.data(), text.size(), 0, &got))
    return false;
  if (got > static_cast<std::size_t>(kept_format::record_limit)) {
    errno = EINVAL;
    return false;
  }
  json_error_t error;
  JsonPtr record(json_loadb(text.data(), got, 0, &error));
  const char *release = nullptr, *old_prefix = nullptr, *new_prefix = nullptr;
  // The three strings belong to `record`, so they are copied into `*id` before it is freed. Other
  // keys are ignored and empty prefixes pass, but an empty release does not.
  if (!record ||
      json_unpack(record.get(), "{s:s, s:s, s:s}", "Release", &release,
                  "OldPrefix", &old_prefix, "NewPrefix", &new_prefix) != 0 ||
      release[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  *id = {release, old_prefix, new_prefix};
  return true;
}

bool list_kept_set(int set, kept_listing *listing, std::string *failed) {
  if (!list_part(set, "", &listing->entries)) {
    failed->clear();
    return false;
  }
  for (const char *tag : kept_format::stream_tags) {
    unique_fd part;
    if (!open_kept_part(set, tag, &part)) {
      if (errno == ENOENT)
        continue;
      *failed = tag;
      return false;
    }
    if (!list_part(part.get(), tag, &listing->entries)) {
      *failed = tag;
      return false;
    }
    // The entries just added hold this descriptor's number, so the listing takes it over and keeps
    // it open for them.
    listing->parts.push_back(std::move(part));
  }
  return true;
}

bool kept_holds(const kept_listing &listing, const std::string &tag,
                const std::string &name) {
  return std::any_of(listing.entries.begin(), listing.entries.end(),
                     [&](const kept_entry &entry) {
                       return entry.tag == tag && entry.name == name;
                     });
}

bool read_kept_file(int from, const char *name, int tree_folder,
                    const char *tree_name, std::size_t limit, std::string *text,
                    struct stat *status, const char **why) {
  unique_fd fd(open_without_atime(
      [&](int flags) { return openat(from, name, flags); },
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || fstat(fd.get(), status) != 0) {
    *why = strerror(errno);
    return false;
  }
  struct stat in_tree;
  // A second link is accepted only when it is the tree's own name for this file: device and inode
  // must match, and a count of exactly 2 rules out a third name.
  const bool tree_link =
      status->st_nlink == 2 &&
      fstatat(tree_folder, tree_name, &in_tree, AT_SYMLINK_NOFOLLOW) == 0 &&
      in_tree.st_dev == status->st_dev && in_tree.st_ino == status->st_ino;
  if (!S_ISREG(status->st_mode) || (status->st_nlink != 1 && !tree_link)) {
    *why =
        S_ISREG(status->st_mode) ? "more than one link" : "not a regular file";
    return false;
  }
  // By what is read, not by the size it claims: a file grown (sparse, or
  // written through a descriptor held since) stops at the limit.
  text->clear();
  char buffer[16384];
  for (off_t offset = 0;;) {
    std::size_t got = 0;
    if (!kb_read_at(fd.get(), buffer, sizeof buffer, offset, &got)) {
      *why = strerror(errno);
      return false;
    }
    // Checked before appending, so `text` never passes the limit: with a limit of 20000, a file of
    // 40000 bytes adds 16384, then fails at 32768.
    if (text->size() + got > limit) {
      *why = "larger than a document may be";
      return false;
    }
    text->append(buffer, got);
    if (got < sizeof buffer)
      return true;
    offset += static_cast<off_t>(got);
  }
}

bool remove_kept_folder(int parent, const char *name) {
  unique_fd fd(
      openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return errno == ENOENT;
  const bool emptied = remove_entries(fd.get(), true);
  fd.reset();
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && emptied;
}

bool rename_kept_set_away(int parent, const std::string &name) {
  const std::string dropped = kept_format::dropped_name(name);
  (void)remove_kept_folder(parent, dropped.c_str()); // an earlier drop's
  // The earlier dropped folder goes first because a rename cannot replace a folder that still
  // holds entries. A set that does not exist counts as success.
  return renameat(parent, name.c_str(), parent, dropped.c_str()) == 0 ||
         errno == ENOENT;
}

bool drop_kept_set(int parent, const std::string &name) {
  const std::string dropped = kept_format::dropped_name(name);
  (void)remove_kept_folder(parent, dropped.c_str()); // an earlier drop's
  if (renameat(parent, name.c_str(), parent, dropped.c_str()) != 0)
    return errno == ENOENT;
  // The rename must be on storage before anything is deleted; otherwise a power cut could bring
  // the set back under its own name with some documents gone.
  if (fsync(parent) != 0)
    return false;
  // Housekeeping: what stays is no set, and goes at the next drop.
  (void)remove_kept_folder(parent, dropped.c_str());
  return true;
}
