// Small file-system helpers for tests that work on a temporary tree.
#pragma once

#include <string>
#include <vector>

#include <sys/stat.h>

#include "util/store/target.hpp"

// A fresh folder under /tmp, removed with everything in it at the end.
class TempTree {
public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree &) = delete;
  TempTree &operator=(const TempTree &) = delete;

  const std::string &root() const { return root_; }
  std::string path(const std::string &relative) const;
  // Writes `text` to `relative`, creating folders on the way, and gives it
  // an old mtime so that a rewrite is visible.
  void write(const std::string &relative, const std::string &text) const;
  void mkdir(const std::string &relative) const;

private:
  std::string root_;
};

// A target whose folder is `<tree>/sonorel`, owned by the current user.
target test_target(const TempTree &tree);

std::string current_user();
bool exists(const std::string &path);
std::string read_file(const std::string &path);
struct stat stat_of(const std::string &path);
// Names in `folder`, sorted.
std::vector<std::string> list_folder(const std::string &folder);
// Every file below `folder`, as relative path -> content.
std::vector<std::pair<std::string, std::string>>
snapshot(const std::string &folder);

// Runs `body` in a child process with a private mount namespace in which each
// of `read_only` is bind-mounted read-only onto itself (a file so mounted
// cannot be replaced by rename either). Returns the body's result, or -1
// when the namespace could not be set up. Needs root.
int in_private_mounts(const std::vector<std::string> &read_only,
                      int (*body)(void *), void *context);

// The text store_document writes for the JSON `text`: a compact way to spell
// expected output while still comparing byte for byte, member order included.
std::string stored_form(const std::string &text);
