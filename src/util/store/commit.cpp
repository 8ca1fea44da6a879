// The group commit. This file is in divisions, in this order; keep them so:
//
//   1. Plumbing: whole writes and reads, folder flushes.
//   2. Temporary files: create_temp, write_temp; write_with_room and
//      commit_early, the early commit when the file system is full.
//   3. Staging: add, stage, add_new, reserve; the held places (hold,
//      record_staged for a recording group, release, holds, read); fill
//      and replace_place.
//   4. The window and the fence: full, refused_while_full, set_window,
//      fence.
//   5. Settling: start_writeback, settle_one, settle_late, settle.
//   6. The commit's phases: the durable step of each file system
//      (sync_file_systems, mark_last_written, sync_data,
//      sync_last_written, make_durable), keep_earlier and
//      make_earlier_durable (the kept set), rename_in_order, hand_back;
//      remove_temps, reset and keep_after, which end a commit; commit_first,
//      which runs the phases over the first documents.
//   7. The held places at the commit (write_held_text, write_held_place,
//      write_held, refill_held), what a recording group records instead
//      (record_only, take_records, record_held), and commit() itself.
#include "util/store/commit.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/kb/listing.hpp"
#include "util/kb/resolve.hpp"

// == 1. Plumbing

namespace {

// Exactly `length` bytes from the start of `fd`; a shorter file is ESTALE.
bool read_exactly(int fd, char *data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t got =
        pread(fd, data + done, length - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      if (got == 0)
        errno = ESTALE;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Flushes every folder in `folders` (their renames become durable) and
// forgets them; false, with the first failure in `*cause`, when any failed.
bool flush_folders(std::vector<const held_folder *> *folders,
                   store_cause *cause) {
  bool ok = true;
  for (const held_folder *folder : *folders) {
    if (fsync(folder->fd.get()) == 0 || !ok)
      continue;
    ok = false;
    *cause = {store_call::flush_folder, errno, folder->path};
  }
  folders->clear();
  return ok;
}

// Room for one more element without giving up geometric growth, which a
// reserve of size() + 1 before every push would.
template <typename Vector> void make_room(Vector *vector) {
  if (vector->size() == vector->capacity())
    vector->reserve(std::max<std::size_t>(16, 2 * vector->capacity()));
}

bool out_of_room(int error) { return error == ENOSPC || error == EDQUOT; }

// Whether `name` in `folder` is a regular file that holds exactly `text`,
// with `mode` and `account` as owner: what storing `text` would leave. What
// it holds goes to `*before` when that is not null (empty if no such file),
// and whether a regular file is there to `*found`. Anything it cannot read
// differs: the rename would replace it.
bool target_holds(const held_folder &folder, const char *name,
                  std::string_view text, mode_t mode, const kb_account &account,
                  std::string *before, bool *found) {
  // Through the resolver, as a load opens it: nothing mounted there is
  // entered, and no access time is marked.
  unique_fd fd(open_without_atime(
      [&](int flags) {
        return kb_open_in(
            {folder.fd.get(), folder.device, folder.mount, folder.root}, name,
            flags);
      },
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status;
  *found = false;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return false;
  *found = true;
  const bool same_file =
      (status.st_mode & 07777) == mode && status.st_uid == account.uid &&
      status.st_gid == account.gid &&
      static_cast<std::size_t>(status.st_size) == text.size();
  if (!same_file && before == nullptr)
    return false;
  std::string held(static_cast<std::size_t>(status.st_size), '\0');
  if (!read_exactly(fd.get(), held.data(), held.size()))
    held.clear();
  const bool same = same_file && held == text;
  if (before != nullptr && !same)
    *before = std::move(held);
  return same;
}

} // namespace

// == 2. Temporary files

commit_group::commit_group(std::size_t window, std::size_t held_budget)
    : window_(std::max<std::size_t>(window, 1)), held_budget_(held_budget) {}

commit_group::~commit_group() { remove_temps(0); }

unique_fd commit_group::create_temp(const held_folder &folder, const char *name,
                                    std::string *temp, read_back back) {
  const int access = back == read_back::kept ? O_RDWR : O_WRONLY;
  // Another name only when one is taken: a leftover the sweep did not get,
  // or a name planted there. Drawn at random, a name cannot be foreseen.
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = kb_random_temp_name(name);
    unique_fd fd(openat(folder.fd.get(), temp->c_str(),
                        access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
    if (fd || errno != EEXIST)
      return fd;
  }
  return unique_fd();
}

bool commit_group::write_temp(staged *document, const char *data,
                              std::size_t length, read_back back) {
  std::string temp;
  unique_fd fd =
      create_temp(*document->folder, document->name.c_str(), &temp, back);
  if (!fd) {
    cause_ = {store_call::create, errno, {}};
    return false;
  }
  unique_fd reader;
  std::optional<store_call> failed;
  if (!kb_write_all(fd.get(), data, length))
    failed = store_call::write;
  else if (fchmod(fd.get(), document->mode) != 0)
    failed = store_call::mode;
  else if (fchown(fd.get(), document->account.uid, document->account.gid) != 0)
    failed = store_call::owner;
  // A place is read back later through a descriptor of its own, never by
  // its name in a folder another account may write.
  else if (back == read_back::kept &&
           (reader = unique_fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)), !reader))
    failed = store_call::hold_open;
  if (failed) {
    cause_ = {*failed, errno, {}};
    fd.reset();
    (void)unlinkat(document->folder->fd.get(), temp.c_str(), 0);
    errno = cause_.error;
    return false;
  }
  document->temp = std::move(temp);
  document->fd = std::move(fd);
  document->length = length;
  if (reader) {
    document->reader = std::move(reader);
    ++readers_;
  }
  ++open_;
  return true;
}

// A full file system frees the space of the documents that what is staged
// replaces once it is committed; then the write is tried once more.
bool commit_group::write_with_room(staged *document, const char *data,
                                   std::size_t length) {
  // A filled place is not read again: only a reserved one keeps a reader.
  const read_back back =
      document->place && !document->filled ? read_back::kept : read_back::none;
  if (kept_) {
    cause_ = {};
    errno = ECANCELED;
    return false;
  }
  if (write_temp(document, data, length, back))
    return true;
  const int error = errno;
  if (!out_of_room(error) || staged_.empty())
    return false;
  const store_cause first = cause_;
  if (!commit_early()) {
    cause_ = first;
    errno = error;
    return false;
  }
  return write_temp(document, data, length, back);
}

bool commit_group::commit_early() {
  failure failed;
  if (commit(&failed))
    return true;
  kept_ = std::move(failed);
  return false;
}

// == 3. Staging

bool commit_group::add(staged document, const char *data, std::size_t length) {
  try {
    make_room(&staged_);
  } catch (const std::bad_alloc &) {
    cause_ = {store_call::allocate, ENOMEM, {}};
    errno = ENOMEM;
    return false;
  }
  if (!write_with_room(&document, data, length))
    return false;
  // An early commit on the way keeps the capacity: this cannot throw.
  staged_.push_back(std::move(document));
  return true;
}

bool commit_group::stage(const held_folder &folder, const char *name,
                         std::string path, const char *data, std::size_t length,
                         mode_t mode, const kb_account &account,
                         store_owner whose) {
  return add_new(folder, name, std::move(path), data, length, mode, account,
                 whose, false);
}

bool commit_group::add_new(const held_folder &folder, const char *name,
                           std::string path, const char *data,
                           std::size_t length, mode_t mode,
                           const kb_account &account, store_owner whose,
                           bool place) {
  if (refused_while_full())
    return false;
  try {
    staged document{&folder,     name,  {},   std::move(path),
                    unique_fd(), whose, mode, account};
    document.place = place;
    if (recording_)
      return record_staged(std::move(document), data, length);
    if (place && length <= held_budget_ - held_)
      return hold(std::move(document), data, length);
    return add(std::move(document), data, length);
  } catch (const std::bad_alloc &) {
    cause_ = {store_call::allocate, ENOMEM, {}};
    errno = ENOMEM;
    return false;
  }
}

bool commit_group::reserve(const held_folder &folder, const char *name,
                           std::string path, const char *data,
                           std::size_t length, mode_t mode,
                           const kb_account &account, store_owner whose,
                           std::size_t *slot) {
  if (!add_new(folder, name, std::move(path), data, length, mode, account,
               whose, true))
    return false;
  *slot = base_ + staged_.size() - 1;
  return true;
}

// A place kept in memory: no descriptor, no room on disk until it is filled
// or committed. May throw std::bad_alloc.
bool commit_group::hold(staged document, const char *data, std::size_t length) {
  if (kept_) {
    errno = ECANCELED;
    return false;
  }
  document.held.assign(data, length);
  make_room(&staged_);
  staged_.push_back(std::move(document));
  held_ += length;
  return true;
}

// May throw std::bad_alloc.
bool commit_group::record_staged(staged document, const char *data,
                                 std::size_t length) {
  if (document.place || texts_ == record_texts::kept)
    return hold(std::move(document), data, length);
  document.compared = true;
  document.differs = !target_holds(
      *document.folder, document.name.c_str(), {data, length}, document.mode,
      document.account, nullptr, &document.target_file);
  make_room(&staged_);
  staged_.push_back(std::move(document));
  return true;
}

void commit_group::release(staged *place) {
  held_ -= place->held.size();
  std::string().swap(place->held);
}

bool commit_group::holds(std::size_t slot) const {
  return slot >= base_ && slot - base_ < staged_.size();
}

bool commit_group::read(std::size_t slot, std::string *text) const {
  if (!holds(slot)) {
    errno = ENOENT;
    return false;
  }
  const staged &place = staged_[slot - base_];
  if (place.in_memory()) {
    try {
      *text = place.held;
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      return false;
    }
    return true;
  }
  if (!place.reader) { // filled, or the commit has begun
    errno = EBADF;
    return false;
  }
  try {
    text->resize(place.length);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
  return read_exactly(place.reader.get(), text->data(), place.length);
}

bool commit_group::replace_place(std::size_t index, staged *document) {
  staged &place = staged_[index];
  // Its close still counts, as it would for a document stored at once;
  // its writeback is not waited for, since it is never renamed.
  if (place.fd) {
    const bool closed = place.fd.close_checked();
    --open_;
    if (!closed) {
      failed_.report(index, {store_call::check, errno, {}});
      document->fd.reset();
      --open_;
      if (document->reader) {
        document->reader.reset();
        --readers_;
      }
      (void)unlinkat(document->folder->fd.get(), document->temp.c_str(), 0);
      return false;
    }
  }
  // Housekeeping: one that fails is tried again as the group ends.
  if (!place.temp.empty() &&
      unlinkat(place.folder->fd.get(), place.temp.c_str(), 0) != 0)
    replaced_.push_back({place.folder, std::move(place.temp)});
  release(&place);
  if (place.reader) {
    place.reader.reset();
    --readers_;
  }
  place.temp = std::move(document->temp);
  place.fd = std::move(document->fd);
  place.reader = std::move(document->reader);
  place.length = document->length;
  place.filled = true;
  late_.push_back(index);
  return true;
}

bool commit_group::fill(std::size_t slot, const char *data,
                        std::size_t length) {
  cause_ = {};
  if (!holds(slot) || staged_[slot - base_].filled) {
    errno = holds(slot) ? EEXIST : ENOENT;
    return false;
  }
  if (refused_while_full())
    return false;
  const std::size_t index = slot - base_;
  try {
    if (recording_)
      return refill_held(index, data, length);
    make_room(&late_);
    make_room(&replaced_);
    make_room(&staged_);
    const staged &place = staged_[index];
    staged fresh{place.folder, place.name,  {},         place.path,
                 unique_fd(),  place.whose, place.mode, place.account};
    fresh.filled = true;
    fresh.place = true;
    // The place's own file stays open until the new one is written: it is
    // stored if that fails.
    if (!write_with_room(&fresh, data, length))
      return false;
    if (!holds(slot)) {
      staged_.push_back(std::move(fresh)); // stored early: a new document
      return true;
    }
    if (!replace_place(index, &fresh)) {
      errno = EIO; // the place failed; the commit says why
      return false;
    }
    return true;
  } catch (const std::bad_alloc &) {
    cause_ = {store_call::allocate, ENOMEM, {}};
    errno = ENOMEM;
    return false;
  }
}

// == 4. The window and the fence

bool commit_group::full() const { return open_ + readers_ >= window_; }

// Staging while full would take a descriptor past the window: the caller
// forgot to settle, which only a low descriptor limit would show.
bool commit_group::refused_while_full() {
  cause_ = {};
  if (!full())
    return false;
  errno = EMFILE;
  return true;
}

void commit_group::set_window(std::size_t window) {
  window_ = std::max<std::size_t>(window, 1);
}

bool commit_group::fence() {
  if (fence_ != SIZE_MAX) {
    errno = EBUSY;
    return false;
  }
  fence_ = staged_.size();
  return true;
}

// == 5. Settling

void commit_group::start_writeback(std::size_t index) {
  const unique_fd &fd = staged_[index].fd;
  if (fd && failed_.before(index) &&
      sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
    failed_.report(index, {store_call::check, errno, {}});
}

bool commit_group::settle_one(std::size_t index) {
  unique_fd &fd = staged_[index].fd;
  // Each file's own write errors, which name the document that failed: the
  // flush of a whole file system reports them only on recent kernels, and
  // for no file in particular. In the commit that flush came just before
  // and wrote the file back; while staging, settle() started the writeback.
  const unsigned all = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                       SYNC_FILE_RANGE_WAIT_AFTER;
  bool ok = sync_file_range(fd.get(), 0, 0, all) == 0;
  int error = errno;
  if (ok && staged_[index].syncs_data && !sync_data(index))
    error = errno; // a failure of its file system, reported already
  if (!fd.close_checked() && ok) {
    ok = false;
    error = errno;
  }
  --open_;
  if (!ok)
    failed_.report(index, {store_call::check, error, {}});
  return ok;
}

// The places filled since the last settle, wherever they are in the order.
void commit_group::settle_late() {
  for (std::size_t index : late_) {
    if (!staged_[index].fd)
      continue;
    if (failed_.before(index)) {
      (void)settle_one(index);
    } else {
      // Past a failure: never renamed, so nothing to check.
      staged_[index].fd.reset();
      --open_;
    }
  }
  late_.clear();
}

bool commit_group::settle() {
  if (!settle(writeback::to_start))
    return false;
  // The places' own descriptors fill the window: committing what is staged
  // early frees them (the places then hold their content on disk).
  return !full() || commit_early();
}

bool commit_group::settle(writeback state) {
  // All writebacks start first, so that the checks below wait for them
  // together rather than one by one.
  auto covered = [&](std::size_t index) {
    return state == writeback::at_commit &&
           staged_[index].folder->step == durable_step::sync_file_system;
  };
  for (std::size_t index : late_)
    if (index < settled_ && !covered(index))
      start_writeback(index);
  for (std::size_t i = settled_; i < staged_.size(); ++i)
    if (!covered(i))
      start_writeback(i);
  settle_late();
  // Everything before the earliest failure is checked.
  for (; failed_.before(settled_) && settled_ < staged_.size(); ++settled_) {
    if (staged_[settled_].fd && !settle_one(settled_))
      break;
  }
  return !failed_.any();
}

// == 6. The commit's phases

// One syncfs per file system that needs one, in staging order: any but
// those whose checks suffice, and those whose last temporary written is
// marked for its fdatasync; on a failure `*at` is the first document on
// the file system that failed.
bool commit_group::sync_file_systems(std::size_t end, std::size_t *at,
                                     std::vector<dev_t> *done) {
  for (std::size_t i = 0; i < end; ++i) {
    const held_folder &folder = *staged_[i].folder;
    if (folder.step == durable_step::check_each ||
        std::find(done->begin(), done->end(), folder.device) != done->end())
      continue;
    if (syncfs(folder.fd.get()) != 0) {
      *at = i;
      return false;
    }
    done->push_back(folder.device); // within its capacity
  }
  return true;
}

// Before anything is renamed, once the documents that may be stored are
// durable: what they replace is kept, in staging order.
void commit_group::keep_earlier(std::size_t count) {
  const std::size_t end = failed_.cap(count);
  if (earlier_ == nullptr || end == 0)
    return;
  store_cause why;
  for (std::size_t i = 0; i < end; ++i) {
    const staged &document = staged_[i];
    if (!earlier_->keep(*document.folder, document.name, document.temp,
                        document.length, document.mode, document.account,
                        &why)) {
      failed_.report(i, why);
      return;
    }
  }
}

// The kept set is durable before the first rename, or nothing is renamed.
// A syncfs of the set's file system since keeping (`synced`) did already.
void commit_group::make_earlier_durable(std::size_t count,
                                        std::span<const dev_t> synced) {
  store_cause why;
  if (earlier_ != nullptr && failed_.cap(count) > 0 &&
      !earlier_->make_durable(synced, &why))
    failed_.report(0, why);
}

// On each file system that syncs its last temporary written (UBIFS), marks
// the one whose writeback the commit's settle starts last there: the last
// open one in staging order, or else the last place filled late (their
// writebacks start first). One whose file holds no data would sync no
// data; a file system without a mark gets a syncfs instead.
void commit_group::mark_last_written(std::size_t end,
                                     std::vector<dev_t> *done) {
  auto mark = [&](std::size_t index) {
    staged &document = staged_[index];
    if (!document.fd || document.length == 0 ||
        document.folder->step != durable_step::sync_last ||
        std::find(done->begin(), done->end(), document.folder->device) !=
            done->end())
      return;
    document.syncs_data = true;
    done->push_back(document.folder->device); // within its capacity
  };
  for (std::size_t i = end; i-- > settled_;)
    mark(i);
  for (auto late = late_.rbegin(); late != late_.rend(); ++late)
    if (*late < settled_ && *late < end)
      mark(*late);
}

// The fdatasync of the marked temporary `index` while it is open: it syncs
// every journal head holding the file's nodes, and with them the data of
// every file written back before it. Closed (its own check failed), a
// syncfs of its file system instead. A failure is the file system's,
// reported at the first document there.
bool commit_group::sync_data(std::size_t index) {
  staged &document = staged_[index];
  document.syncs_data = false;
  if (document.fd ? fdatasync(document.fd.get()) == 0
                  : syncfs(document.folder->fd.get()) == 0)
    return true;
  const int error = errno;
  std::size_t first = 0;
  while (staged_[first].folder->device != document.folder->device)
    ++first;
  failed_.report(first, {store_call::flush_file_system, error, {}});
  errno = error;
  return false;
}

// A marked temporary that the checks did not sync (an earlier failure
// stopped them, or its own check failed) is synced all the same: the
// documents before the failure are renamed.
void commit_group::sync_last_written(std::size_t end) {
  for (std::size_t i = 0; i < end; ++i)
    if (staged_[i].syncs_data)
      (void)sync_data(i);
}

// Each file system's durable step (durable.hpp): a syncfs where it needs
// one, then each file's own check, which starts its writeback where no
// syncfs did and collects its errors, and an fdatasync of the last one
// written where its file system needs that.
//
// With a kept set, every file is checked and closed first (all writebacks
// started before any check waits), then keeping links what the documents
// replace, and only then come the syncfs: one syncfs of a file system makes
// its temporary files and the set's folders, links and record durable at
// once, before the first rename.
// The devices past `*marked` in `*done` got their syncfs after keeping.
void commit_group::make_durable(std::size_t count, std::vector<dev_t> *done,
                                std::size_t *marked) {
  const std::size_t end = failed_.cap(count);
  std::size_t at = 0;
  mark_last_written(end, done);
  *marked = done->size();
  const bool checks_first =
      earlier_ != nullptr && !keeps_before_checks(staged_.size());
  if (checks_first)
    (void)settle(writeback::to_start);
  if (earlier_ != nullptr)
    keep_earlier(count);
  const std::size_t synced = failed_.cap(count);
  if (synced > 0 && !sync_file_systems(synced, &at, done))
    failed_.report(at, {store_call::flush_file_system, errno, {}});
  if (!checks_first)
    (void)settle(writeback::at_commit);
  sync_last_written(end);
}

// Descriptors that keeping may open at once: the set's folder and one per
// folder of the tree, the record or a copy, the earlier document and the
// temporary file it is compared with.
constexpr std::size_t keeping_room = 8;

// Whether keeping may come with the temporary files still open, so that
// the syncfs writes them back before their checks: only where every one is
// on a file system that takes a syncfs (elsewhere no syncfs writes them
// back), and the window leaves keeping its room.
bool commit_group::keeps_before_checks(std::size_t end) const {
  if (window_ < keeping_room)
    return false;
  for (std::size_t i = 0; i < end; ++i)
    if (staged_[i].folder->step != durable_step::sync_file_system)
      return false;
  return true;
}

// Renames what may be stored, in staging order, flushing the folders of the
// renames before the fence once it is reached; returns how many it renamed.
// The folders that got a rename since are left in `*unflushed`.
std::size_t
commit_group::rename_in_order(std::size_t count,
                              std::vector<const held_folder *> *unflushed) {
  const std::size_t end = failed_.cap(count);
  for (std::size_t i = 0; i < end; ++i) {
    store_cause why;
    if (i == fence_ && !unflushed->empty() && !flush_folders(unflushed, &why)) {
      failed_.report(i - 1, why); // renamed, but perhaps not durable
      return i;
    }
    const staged &document = staged_[i];
    const int at = document.folder->fd.get();
    if (renameat(at, document.temp.c_str(), at, document.name.c_str()) != 0) {
      failed_.report(i, {store_call::rename, errno, {}});
      return i;
    }
    if (std::find(unflushed->begin(), unflushed->end(), document.folder) ==
        unflushed->end())
      unflushed->push_back(document.folder); // within its capacity
  }
  return end;
}

void commit_group::hand_back(failure *failed) {
  staged &document = staged_[failed_.index()];
  failed->index = failed_.index();
  failed->path.swap(document.path);
  failed->whose = document.whose;
  failed->cause = failed_.cause();
}

void commit_group::remove_temps(std::size_t from) {
  for (std::size_t i = from; i < staged_.size(); ++i) {
    staged_[i].fd.reset();
    staged_[i].reader.reset();
    if (!staged_[i].temp.empty())
      (void)unlinkat(staged_[i].folder->fd.get(), staged_[i].temp.c_str(), 0);
  }
  staged_.resize(std::min(from, staged_.size()));
  for (const auto &[folder, temp] : replaced_)
    (void)unlinkat(folder->fd.get(), temp.c_str(), 0);
  replaced_.clear();
}

// The first `renamed` documents are no temporary files any more; the rest
// are removed.
void commit_group::reset(std::size_t renamed) {
  base_ += staged_.size();
  staged_.erase(staged_.begin(),
                staged_.begin() + static_cast<std::ptrdiff_t>(renamed));
  remove_temps(0);
  open_ = 0;
  readers_ = 0;
  settled_ = 0;
  late_.clear();
  failed_ = earliest_failure();
  fence_ = SIZE_MAX;
  held_ = 0;
}

// The first `count` documents were committed; the rest stay staged, settled
// as the commit left them, with the fence if it lies among them.
void commit_group::keep_after(std::size_t count) {
  const auto first = staged_.begin() + static_cast<std::ptrdiff_t>(count);
  base_ += count;
  staged_.erase(staged_.begin(), first);
  remove_temps(staged_.size()); // the files fill() replaced
  settled_ = settled_ > count ? settled_ - count : 0;
  late_.clear(); // the commit's settle() took them
  failed_.drop(count);
  fence_ = fence_ != SIZE_MAX && fence_ > count ? fence_ - count : SIZE_MAX;
  open_ = static_cast<std::size_t>(
      std::count_if(staged_.begin(), staged_.end(),
                    [](const staged &document) { return bool(document.fd); }));
}

// Commits the first `count` documents as commit() commits them all.
bool commit_group::commit_first(std::size_t count, failure *failed) {
  // Room for every file system and folder, taken before anything changes:
  // an allocation that failed between two renames would end the run.
  std::vector<dev_t> done;
  std::vector<const held_folder *> unflushed;
  try {
    done.reserve(count);
    unflushed.reserve(count);
  } catch (const std::bad_alloc &) {
    failed_.report(0, {store_call::allocate, ENOMEM, {}});
  }
  // Keeping comes once the temporary files are closed (make_durable()): it
  // takes no descriptor from the window.
  std::size_t marked = 0;
  make_durable(count, &done, &marked);
  make_earlier_durable(count, std::span<const dev_t>(done).subspan(marked));
  const std::size_t renamed = rename_in_order(count, &unflushed);
  store_cause why;
  if (!flush_folders(&unflushed, &why) && renamed > 0)
    failed_.report(renamed - 1, why); // renamed, but perhaps not durable
  if (earlier_ != nullptr)
    earlier_->finish();
  const bool ok = failed_.cap(count) == count;
  if (!ok)
    hand_back(failed);
  if (ok && count < staged_.size())
    keep_after(count);
  else
    reset(renamed);
  return ok;
}

// == 7. The held places at the commit, and the commit

bool commit_group::write_held_text(std::size_t index) {
  staged &place = staged_[index];
  try {
    return write_temp(&place, place.held.data(), place.held.size(),
                      read_back::none);
  } catch (const std::bad_alloc &) { // its temporary file's name
    cause_ = {store_call::allocate, ENOMEM, {}};
    errno = ENOMEM;
    return false;
  }
}

// Writes the held place `*index` as staging would have; out of room, the
// documents before it are committed first, which makes it the first.
bool commit_group::write_held_place(std::size_t *index) {
  try {
    make_room(&late_);
  } catch (const std::bad_alloc &) {
    failed_.report(*index, {store_call::allocate, ENOMEM, {}});
    return false;
  }
  bool ok = write_held_text(*index);
  if (!ok && out_of_room(errno) && *index > 0) {
    failure failed;
    if (!commit_first(*index, &failed)) {
      kept_ = std::move(failed);
      return false;
    }
    *index = 0;
    ok = write_held_text(0);
  }
  if (!ok) {
    failed_.report(*index, cause_);
    return false;
  }
  release(&staged_[*index]);
  late_.push_back(*index);
  return true;
}

// The places still held, in order, within the window.
void commit_group::write_held() {
  for (std::size_t i = 0; held_ > 0 && i < staged_.size(); ++i) {
    if (!staged_[i].in_memory())
      continue;
    if (full())
      (void)settle();
    if (!failed_.before(i) || !write_held_place(&i))
      return;
  }
}

// Nothing is read back once the commit begins. A duplicate shares its
// file's errors: one whose file is still open is closed only after that
// file's own checked close, so that no write error is lost with it.
void commit_group::drop_readers() {
  for (std::size_t i = 0; readers_ > 0 && i < staged_.size(); ++i) {
    staged &document = staged_[i];
    if (!document.reader)
      continue;
    if (document.fd)
      (void)settle_one(i);
    if (!document.reader.close_checked())
      failed_.report(i, {store_call::check, errno, {}});
    --readers_;
  }
}

// A recording group's place takes its new content in memory. May throw
// std::bad_alloc.
bool commit_group::refill_held(std::size_t index, const char *data,
                               std::size_t length) {
  staged &place = staged_[index];
  held_ -= place.held.size();
  place.held.assign(data, length);
  held_ += length;
  place.filled = true;
  return true;
}

void commit_group::record_only(record_texts texts) {
  recording_ = true;
  texts_ = texts;
}

std::vector<commit_group::record> commit_group::take_records() {
  std::vector<record> taken;
  taken.swap(records_);
  return taken;
}

// What a commit would rename, in its order, against what is there now, and
// what keeping the targets it replaces would meet: false with `*failed`
// where keeping would fail (nothing after it would be renamed).
bool commit_group::record_held(failure *failed) {
  // A document staged twice (the receive document, after its conversion) is
  // renamed twice: what counts is what it holds after the last.
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < staged_.size(); ++i)
    last[staged_[i].folder->path + '/' + staged_[i].name] = i;
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    staged &document = staged_[i];
    if (last[document.folder->path + '/' + document.name] != i)
      continue;
    std::string before;
    const bool kept = texts_ == record_texts::kept;
    bool file = document.target_file;
    if (document.compared
            ? !document.differs
            : target_holds(*document.folder, document.name.c_str(),
                           document.held, document.mode, document.account,
                           kept ? &before : nullptr, &file))
      continue;
    store_cause why;
    if (earlier_ != nullptr &&
        !earlier_->foresee(*document.folder, document.name,
                           file ? earlier_seen::file : earlier_seen::unknown,
                           &why)) {
      *failed = {i, document.path, document.whose, std::move(why)};
      return false;
    }
    record change{std::move(document.path), {}, {}};
    if (document.compared) {
      records_.push_back(std::move(change));
      continue;
    }
    if (kept) {
      change.before = std::move(before);
      change.after = std::move(document.held);
    }
    records_.push_back(std::move(change));
  }
  return true;
}

bool commit_group::commit(failure *failed) {
  drop_readers();
  if (recording_) {
    try {
      const bool foreseen = record_held(failed);
      reset(0);
      return foreseen;
    } catch (const std::bad_alloc &) {
      failed->index = 0;
      failed->path = staged_.empty() ? std::string() : staged_[0].path;
      failed->whose = staged_.empty() ? store_owner::conf : staged_[0].whose;
      failed->cause = {store_call::allocate, ENOMEM, {}};
      reset(0);
      return false;
    }
  }
  if (!kept_)
    write_held();
  if (kept_) {
    *failed = std::move(*kept_);
    kept_.reset();
    reset(0);
    return false;
  }
  return commit_first(staged_.size(), failed);
}
