/*
 * Gives tests a folder opened from the working directory and the process's effective ids; a failed
 * open is recorded without ending the test.
 */
#include "support/held.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

held_folder hold(const std::string &path) {
  held_folder folder;
  EXPECT_TRUE(open_folder_at(AT_FDCWD, path.c_str(), path, &folder, follow::any,
                             kb_root::host()))
      << path << ": " << strerror(errno);
  return folder;
}

kb_account me() { return {geteuid(), getegid()}; }
