// A folder held open for the whole run: everything in it is reached through
// its descriptor, so renaming or replacing the path under the tool cannot
// redirect a later load or store.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "util/kb/fd.hpp"
#include "util/kb/resolve.hpp"
#include "util/store/durable.hpp"

class kept_set;

struct held_folder {
  unique_fd fd;
  std::string path;        // what messages print
  dev_t device = 0;        // the file system, flushed once per commit
  std::uint64_t mount = 0; // its mount ID (0: not known)
  // What stands for "/" in it (held by the tree); unset while empty.
  kb_root root = kb_root::unset();
  // The kept set whose own link a document here may have (null: none).
  const kept_set *kept = nullptr;
  // How a commit makes the file system's temporary files durable.
  durable_step step = durable_step::sync_file_system;

  explicit operator bool() const { return bool(fd); }
};

// Which symlinks opening a folder follows: any (the configuration folder's
// own path, in a folder only root writes), or only those kb_may_follow
// allows (inside the tree, where the service account may write).
enum class follow { any, trusted };

// Opens the folder `name` relative to the open folder `at` (or the working
// folder for AT_FDCWD), now: with follow::any the kernel follows any chain
// of symlinks; with follow::trusted each link on the way is judged as
// kb_open_at judges it (EACCES otherwise). It is opened without access
// times where the kernel allows (open_without_atime), so that listing it
// marks nothing. Returns false with errno set (ENOENT when it does not
// exist) and `*folder` unchanged. `root` stands for "/" for every link met,
// now and in the folder later (with a folder as root, follow::any follows
// links as kb_open_beneath does).
bool open_folder_at(int at, const char *name, std::string path,
                    held_folder *folder, follow links, kb_root root);

// What lies above the last slash of `path`: "." without one, "/" for a name
// in "/".
std::string folder_above(const std::string &path);
