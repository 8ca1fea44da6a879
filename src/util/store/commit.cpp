#include "util/store/commit.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::uint64_t random_start() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value)
    value = static_cast<std::uint64_t>(time(nullptr)) << 20 ^
            static_cast<std::uint64_t>(getpid());
  return value;
}

bool write_all(int fd, const char *data, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

// Flushes every folder in `folders` (their renames become durable) and
// forgets them; false when any flush failed.
bool flush_folders(std::vector<const held_folder *> *folders) {
  bool ok = true;
  for (const held_folder *folder : *folders)
    ok = fsync(folder->fd.get()) == 0 && ok;
  folders->clear();
  return ok;
}

} // namespace

commit_group::commit_group(std::size_t window)
    : window_(std::max<std::size_t>(window, 1)), unique_(random_start()) {}

commit_group::~commit_group() { remove_temps(0); }

unique_fd commit_group::create_temp(const held_folder &folder, const char *name,
                                    std::string *temp) {
  // Another name only when one is taken: a leftover the sweep did not get.
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = kb_temp_name(name, unique_++);
    unique_fd fd(openat(folder.fd.get(), temp->c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
    if (fd || errno != EEXIST)
      return fd;
  }
  return unique_fd();
}

bool commit_group::write_temp(staged *document, const char *data,
                              std::size_t length) {
  std::string temp;
  unique_fd fd = create_temp(*document->folder, document->name.c_str(), &temp);
  if (!fd)
    return false;
  if (!write_all(fd.get(), data, length) ||
      fchmod(fd.get(), document->mode) != 0 ||
      fchown(fd.get(), document->account.uid, document->account.gid) != 0) {
    int saved = errno;
    fd.reset();
    (void)unlinkat(document->folder->fd.get(), temp.c_str(), 0);
    errno = saved;
    return false;
  }
  document->temp = std::move(temp);
  document->fd = std::move(fd);
  ++open_;
  return true;
}

bool commit_group::stage(const held_folder &folder, const char *name,
                         std::string path, const char *data, std::size_t length,
                         mode_t mode, const kb_account &account,
                         store_owner whose) {
  std::size_t slot = 0;
  if (!reserve(folder, name, std::move(path), std::string(), mode, account,
               whose, &slot))
    return false;
  if (write_temp(&staged_[slot], data, length))
    return true;
  const int saved = errno;
  staged_.pop_back();
  errno = saved;
  return false;
}

bool commit_group::reserve(const held_folder &folder, const char *name,
                           std::string path, std::string fallback, mode_t mode,
                           const kb_account &account, store_owner whose,
                           std::size_t *slot) {
  try {
    staged_.push_back({&folder,
                       name,
                       {},
                       std::move(path),
                       unique_fd(),
                       whose,
                       std::move(fallback),
                       mode,
                       account});
    *slot = staged_.size() - 1;
    return true;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}

bool commit_group::fill(std::size_t slot, const char *data,
                        std::size_t length) {
  staged &document = staged_[slot];
  try {
    late_.reserve(late_.size() + 1);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
  if (!document.temp.empty()) {
    errno = EEXIST;
    return false;
  }
  if (!write_temp(&document, data, length))
    return false;
  document.fallback = std::string();
  late_.push_back(slot);
  return true;
}

bool commit_group::full() const { return open_ >= window_; }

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

void commit_group::start_writeback(std::size_t index) {
  const unique_fd &fd = staged_[index].fd;
  if (fd && failed_.before(index) &&
      sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
    failed_.report(index);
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
  ok = fd.close_checked() && ok;
  --open_;
  if (!ok)
    failed_.report(index);
  return ok;
}

// The places filled since the last settle, wherever they are in the order.
void commit_group::settle_late() {
  for (std::size_t index : late_) {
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

bool commit_group::settle() { return settle(writeback::to_start); }

bool commit_group::settle(writeback state) {
  // All writebacks start first, so that the checks below wait for them
  // together rather than one by one.
  if (state == writeback::to_start) {
    for (std::size_t index : late_)
      if (index < settled_)
        start_writeback(index);
    for (std::size_t i = settled_; i < staged_.size(); ++i)
      start_writeback(i);
  }
  settle_late();
  // Everything before the earliest failure is checked; a reserved place is
  // settled when it is filled.
  for (; failed_.before(settled_) && settled_ < staged_.size(); ++settled_) {
    if (staged_[settled_].fd && !settle_one(settled_))
      break;
  }
  return !failed_.any();
}

// What no step filled gets its fallback now, in staging order; the first
// that fails is the group's failure.
void commit_group::fill_reserved() {
  for (std::size_t i = 0; failed_.before(i) && i < staged_.size(); ++i) {
    staged &document = staged_[i];
    if (!document.temp.empty())
      continue;
    if (!write_temp(&document, document.fallback.data(),
                    document.fallback.size())) {
      failed_.report(i);
      return;
    }
    document.fallback = std::string();
    late_.push_back(i);
    // A check that fails further on still leaves every place before the
    // failure to be filled; the loop's bound stops at it.
    if (full())
      (void)settle(writeback::to_start);
  }
}

bool commit_group::sync_file_systems(std::size_t end) {
  std::vector<dev_t> done;
  for (std::size_t i = 0; i < end; ++i) {
    const held_folder &folder = *staged_[i].folder;
    if (std::find(done.begin(), done.end(), folder.device) != done.end())
      continue;
    if (syncfs(folder.fd.get()) != 0)
      return false;
    done.push_back(folder.device);
  }
  return true;
}

// The flush of each file system writes every file back; each file's own
// check then finds its writeback done and only collects its errors.
void commit_group::make_durable() {
  const std::size_t end = failed_.cap(staged_.size());
  if (end > 0 && !sync_file_systems(end))
    failed_.report(0);
  (void)settle(writeback::done);
}

// Renames what may be stored, in staging order, flushing the folders of the
// renames before the fence once it is reached; returns how many it renamed.
// The folders that got a rename since are left in `*unflushed`.
std::size_t
commit_group::rename_in_order(std::vector<const held_folder *> *unflushed) {
  const std::size_t end = failed_.cap(staged_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (i == fence_ && !unflushed->empty() && !flush_folders(unflushed)) {
      failed_.report(i - 1); // renamed, but perhaps not durable
      return i;
    }
    const staged &document = staged_[i];
    const int at = document.folder->fd.get();
    if (renameat(at, document.temp.c_str(), at, document.name.c_str()) != 0) {
      failed_.report(i);
      return i;
    }
    if (std::find(unflushed->begin(), unflushed->end(), document.folder) ==
        unflushed->end())
      unflushed->push_back(document.folder);
  }
  return end;
}

void commit_group::hand_back(failure *failed) {
  staged &document = staged_[failed_.index()];
  failed->index = failed_.index();
  failed->path.swap(document.path);
  failed->whose = document.whose;
}

void commit_group::remove_temps(std::size_t from) {
  for (std::size_t i = from; i < staged_.size(); ++i) {
    staged_[i].fd.reset();
    if (!staged_[i].temp.empty())
      (void)unlinkat(staged_[i].folder->fd.get(), staged_[i].temp.c_str(), 0);
  }
  staged_.resize(std::min(from, staged_.size()));
}

void commit_group::reset() {
  remove_temps(0);
  open_ = 0;
  settled_ = 0;
  late_.clear();
  failed_ = earliest_failure();
  fence_ = SIZE_MAX;
}

bool commit_group::commit(failure *failed) {
  fill_reserved();
  make_durable();
  std::vector<const held_folder *> unflushed;
  const std::size_t renamed = rename_in_order(&unflushed);
  if (!flush_folders(&unflushed) && renamed > 0)
    failed_.report(renamed - 1); // renamed, but perhaps not durable
  const bool ok = !failed_.any();
  if (!ok)
    hand_back(failed);
  // The renamed ones are no temporary files any more.
  staged_.erase(staged_.begin(),
                staged_.begin() + static_cast<std::ptrdiff_t>(renamed));
  reset();
  return ok;
}
