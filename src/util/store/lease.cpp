#include "util/store/lease.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "util/kb/fd.hpp"
#include "util/kb/listing.hpp"
#include "util/kb/owned.hpp"

namespace {

// The kernel's lease-break time, as it is set now.
std::chrono::seconds lease_break_time() {
  long seconds = 45; // the kernel's default
  if (FILE *setting = std::fopen("/proc/sys/fs/lease-break-time", "re")) {
    long read = 0;
    if (std::fscanf(setting, "%ld", &read) == 1 && read >= 0)
      seconds = read;
    (void)std::fclose(setting);
  }
  return std::chrono::seconds(seconds);
}

} // namespace

int lease_wait::open(kb_folder folder, const char *name, int flags,
                     struct stat *status) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int fd = kb_open_in(folder, name, flags, status);
    if (fd >= 0 || errno != EWOULDBLOCK)
      return fd;
    const clock::time_point now = clock::now();
    if (deadline_ == clock::time_point{}) {
      deadline_ = now + lease_break_time() + margin;
      // Every break runs at once, so that they all end by the deadline.
      if (breaks_ != nullptr)
        breaks_(user_);
    }
    if (now >= deadline_) {
      errno = EWOULDBLOCK;
      return -1;
    }
    std::this_thread::sleep_for(
        std::min<clock::duration>(pause, deadline_ - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

void lease_wait::start_break(kb_folder folder, const char *name) {
  // Not blocking: the open is refused while the lease is broken, and a
  // FIFO put here does not hold it.
  (void)unique_fd(
      kb_open_in(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

void lease_wait::start_breaks_in(const held_folder &folder) {
  kb_list *listed = nullptr;
  if (kb_get_files_in_folder_at(folder.fd.get(), ".json", &listed,
                                kb_sweep::none, folder.root) == 0)
    return;
  ListPtr list(listed);
  const kb_folder at{folder.fd.get(), folder.device, folder.mount, folder.root};
  const char *name = nullptr;
  for (std::size_t i = 0; kb_list_get(list.get(), i, &name) != 0; ++i)
    start_break(at, name);
}
