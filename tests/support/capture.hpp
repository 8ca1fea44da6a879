// Captures what the code under test prints on standard output.
#pragma once

#include <string>

class StdoutCapture {
public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;

  // Everything printed since construction (or the last call); restores fd 1
  // on the first call.
  std::string text();

private:
  int saved_ = -1;
  int file_ = -1;
};
