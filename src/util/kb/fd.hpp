// An owned file descriptor.
#pragma once

#include <cerrno>
#include <cstddef>
#include <utility>

#include <unistd.h>

class unique_fd {
public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes what it held; errno is kept, since this runs on failure paths.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      int saved = errno;
      (void)::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // A close whose failure counts (a written file's last chance to report).
  bool close_checked() {
    int fd = release();
    return ::close(fd) == 0;
  }

private:
  int fd_ = -1;
};

// All `length` bytes of `data` to `fd`, across short writes and signals; a
// write of nothing fails with EIO.
inline bool kb_write_all(int fd, const char *data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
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

// Up to `length` bytes from `offset` into `data`, across short reads and
// signals; fewer (`*got`) only at the end of the file.
inline bool kb_read_at(int fd, char *data, std::size_t length, off_t offset,
                       std::size_t *got) {
  *got = 0;
  while (*got < length) {
    const ssize_t count = ::pread(fd, data + *got, length - *got,
                                  offset + static_cast<off_t>(*got));
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return false;
    if (count == 0)
      return true;
    *got += static_cast<std::size_t>(count);
  }
  return true;
}
