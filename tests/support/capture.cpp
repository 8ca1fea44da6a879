/*
 * Points descriptor 1 at a temporary file while saved_ keeps the real output; the first text()
 * call swaps them back and returns what the file holds. A saved_ of -1 marks a finished capture,
 * so later calls, the destructor's included, return empty.
 */
#include "support/capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

StdoutCapture::StdoutCapture() {
  // Text buffered earlier would otherwise land in the capture.
  std::fflush(stdout);
  // A descriptor of our own, so that the FILE can go at once.
  std::FILE *file = std::tmpfile();
  file_ = file != nullptr ? dup(fileno(file)) : -1;
  if (file != nullptr)
    std::fclose(file);
  saved_ = dup(STDOUT_FILENO);
  if (file_ < 0 || saved_ < 0 || dup2(file_, STDOUT_FILENO) < 0)
    throw std::runtime_error("cannot capture standard output");
}

StdoutCapture::~StdoutCapture() { (void)text(); }

std::string StdoutCapture::text() {
  if (saved_ < 0)
    return {};
  // Must precede the swap, or buffered output would miss the file.
  std::fflush(stdout);
  (void)dup2(saved_, STDOUT_FILENO);
  (void)close(saved_);
  saved_ = -1;
  std::string captured;
  char buffer[4096];
  ssize_t n;
  (void)lseek(file_, 0, SEEK_SET);
  while ((n = read(file_, buffer, sizeof buffer)) > 0)
    captured.append(buffer, static_cast<std::size_t>(n));
  (void)close(file_);
  file_ = -1;
  return captured;
}
