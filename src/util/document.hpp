// Loading and storing whole JSON documents of the configuration tree.
#pragma once

#include <cstddef>
#include <string>

#include <jansson.h>

#include "util/commit.hpp"
#include "util/config_tree.hpp"
#include "util/folder.hpp"
#include "util/owned.hpp"

// Reads `name` in `folder` through one descriptor and parses it; `path` is
// what `error->text` names. Anything but a regular file (a FIFO, a device,
// a folder) is refused without reading it. When `missing` is not null, a
// file that does not exist sets it and leaves `error` alone. The text read
// is handed back through `text` when that is not null. Nothing is printed.
bool load_document(const held_folder &folder, const char *name,
                   const char *path, JsonPtr *document, json_error_t *error,
                   bool *missing = nullptr, std::string *text = nullptr);

// Dumps `document` in the stored form (two-space indent, four significant
// digits, no final newline) and stages it in `group` as `name` of `folder`,
// mode 0640, owned by the tree's account; the target is replaced only when
// the group commits. The dumped text is handed back through `text` when that
// is not null. Prints its own "<3> " line on failure; nothing of this
// document is left then, and what was staged before stays staged.
bool store_document(config_tree *tree, commit_group *group,
                    const held_folder &folder, const char *name,
                    const char *path, const json_t *document,
                    std::string *text = nullptr);

// Commits `group` (see commit_group::commit); on failure prints the store
// line of the document that failed and hands back its index.
bool commit_documents(commit_group *group, std::size_t *failed);

// While documents are staged, a failing attempt's lines must wait: if
// committing what was staged before it fails, that earlier store is what the
// run reports, as it would have been had each document been stored at once.
// Holding sends standard output to memory; the held lines are printed when
// the holder ends, unless dropped.
class held_lines {
public:
  explicit held_lines(bool hold);
  held_lines(const held_lines &) = delete;
  held_lines &operator=(const held_lines &) = delete;
  ~held_lines();
  // Standard output is the real one again; the held lines are kept.
  void stop();
  void drop();

private:
  FILE *real_ = nullptr;
  FILE *memory_ = nullptr;
  char *text_ = nullptr;
  std::size_t size_ = 0;
  bool dropped_ = false;
};

// Runs `attempt`, a step's work on one document. When it fails, what
// `group` had staged before is committed first, and a failed commit prints
// its own line instead of the attempt's: `*commit_failed` is then set and
// `*failed` names the document.
template <typename Attempt>
bool attempt_staged(commit_group *group, Attempt attempt, bool *commit_failed,
                    std::size_t *failed) {
  *commit_failed = false;
  held_lines held(group->size() > 0);
  if (attempt())
    return true;
  held.stop();
  if (group->size() > 0 && !commit_documents(group, failed)) {
    held.drop();
    *commit_failed = true;
  }
  return false;
}
