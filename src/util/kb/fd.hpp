// An owned file descriptor.
#pragma once

#include <cerrno>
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
