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
      fchown(fd.get(), document->owner.uid, document->owner.gid) != 0) {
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
                         mode_t mode, const kb_account &owner,
                         const void *tag) {
  std::size_t slot = 0;
  if (!reserve(folder, name, std::move(path), std::string(), mode, owner, tag,
               &slot))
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
                           const kb_account &owner, const void *tag,
                           std::size_t *slot) {
  try {
    staged_.push_back({&folder,
                       name,
                       {},
                       std::move(path),
                       unique_fd(),
                       tag,
                       std::move(fallback),
                       mode,
                       owner});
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

bool commit_group::settle_one(std::size_t index) {
  unique_fd &fd = staged_[index].fd;
  // The file's own write errors; the later flush of the whole file system
  // reports them only on recent kernels.
  const unsigned all = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                       SYNC_FILE_RANGE_WAIT_AFTER;
  bool ok = sync_file_range(fd.get(), 0, 0, all) == 0;
  ok = fd.close_checked() && ok;
  --open_;
  if (!ok)
    bad_ = std::min(bad_, index);
  return ok;
}

bool commit_group::settle() { return settle(false); }

bool commit_group::settle(bool written_back) {
  // Before the file system's flush, all writebacks start first, so the
  // checks below wait for them together rather than one by one.
  auto start = [this](std::size_t index) {
    const unique_fd &fd = staged_[index].fd;
    if (fd && index < bad_ &&
        sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
      bad_ = index;
  };
  if (!written_back) {
    for (std::size_t index : late_)
      if (index < settled_)
        start(index);
    for (std::size_t i = settled_; i < staged_.size(); ++i)
      start(i);
  }
  for (std::size_t index : late_) {
    if (index < bad_) {
      (void)settle_one(index);
    } else {
      // Past a failure: never renamed, so nothing to check.
      staged_[index].fd.reset();
      --open_;
    }
  }
  late_.clear();
  // Everything before the earliest failure is checked; a reserved place is
  // settled when it is filled.
  for (; settled_ < std::min(bad_, staged_.size()); ++settled_) {
    if (staged_[settled_].fd)
      (void)settle_one(settled_);
  }
  return bad_ == SIZE_MAX;
}

// What no step filled gets its fallback now, in staging order; the first
// that fails is the group's failure.
void commit_group::fill_reserved() {
  for (std::size_t i = 0; i < staged_.size() && i < bad_; ++i) {
    staged &document = staged_[i];
    if (!document.temp.empty())
      continue;
    if (!write_temp(&document, document.fallback.data(),
                    document.fallback.size())) {
      bad_ = i;
      return;
    }
    document.fallback = std::string();
    late_.push_back(i);
    // A check that fails further on still leaves every place before the
    // failure to be filled; the loop's bound stops at it.
    if (full())
      (void)settle(false);
  }
}

void commit_group::fence() { fence_ = staged_.size(); }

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

void commit_group::remove_temps(std::size_t from) {
  for (std::size_t i = from; i < staged_.size(); ++i) {
    staged_[i].fd.reset();
    if (!staged_[i].temp.empty())
      (void)unlinkat(staged_[i].folder->fd.get(), staged_[i].temp.c_str(), 0);
  }
  staged_.resize(std::min(from, staged_.size()));
}

bool commit_group::commit(failure *failed) {
  bool ok = true;
  std::size_t first = 0;
  // The earliest failure wins: everything before it must end up stored.
  auto fail = [&](std::size_t index) {
    first = ok ? index : std::min(first, index);
    ok = false;
  };
  fill_reserved();
  std::size_t end = std::min(bad_, staged_.size());
  // The flush of the file system writes every file back; each file's own
  // check then finds its writeback done and only collects its errors.
  if (end > 0 && !sync_file_systems(end)) {
    fail(0);
    end = 0;
  }
  (void)settle(true);
  if (bad_ != SIZE_MAX) {
    fail(bad_);
    end = std::min(end, bad_);
  }
  std::vector<const held_folder *> unflushed;
  std::size_t renamed = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (i == fence_ && !unflushed.empty() && !flush_folders(&unflushed)) {
      fail(i - 1);
      end = i;
      break;
    }
    const staged &document = staged_[i];
    const int at = document.folder->fd.get();
    if (renameat(at, document.temp.c_str(), at, document.name.c_str()) != 0) {
      fail(i);
      end = i;
      break;
    }
    renamed = i + 1;
    if (std::find(unflushed.begin(), unflushed.end(), document.folder) ==
        unflushed.end())
      unflushed.push_back(document.folder);
  }
  if (!flush_folders(&unflushed) && renamed > 0)
    fail(renamed - 1);
  if (!ok) {
    failed->index = first;
    failed->path.swap(staged_[first].path);
    failed->tag = staged_[first].tag;
  }
  // The renamed ones are no temporary files any more.
  staged_.erase(staged_.begin(),
                staged_.begin() + static_cast<std::ptrdiff_t>(end));
  remove_temps(0);
  open_ = 0;
  settled_ = 0;
  late_.clear();
  bad_ = SIZE_MAX;
  fence_ = SIZE_MAX;
  return ok;
}
