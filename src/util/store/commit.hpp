// Group commit: documents are written to temporary files as the steps go
// ("staged") and replace their targets together, with one flush of the file
// system instead of two per document.
//
// Guarantees, power cuts included: every target holds its earlier or its new
// content, never a mix; a target is replaced only once its new content is on
// storage; the replacements become visible, and durable, in staging order
// (across a fence, strictly: everything before it is durable before anything
// after it is renamed). Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "util/kb/fd.hpp"
#include "util/kb/kitbox.hpp"
#include "util/store/folder.hpp"

class commit_group {
public:
  // At most `window` temporary files are kept open at once; beyond that the
  // earliest are settled (checked and closed) while staging goes on.
  explicit commit_group(std::size_t window);
  commit_group(const commit_group &) = delete;
  commit_group &operator=(const commit_group &) = delete;
  // Removes the temporary files of documents not committed.
  ~commit_group();

  // Writes `length` bytes of `data` to a new temporary file beside `name` in
  // `folder` (which must outlive the group), with `mode` and `owner`; `tag`
  // comes back with a failure of this document.
  // On failure nothing of it remains, errno tells why, and the documents
  // staged before are untouched.
  bool stage(const held_folder &folder, const char *name, std::string path,
             const char *data, std::size_t length, mode_t mode,
             const kb_account &owner, const void *tag = nullptr);

  // Keeps a place in staging order for a document whose final content is
  // known later: fill() stages it there; if nothing has by the commit, the
  // commit stages `fallback` there. The place comes back through `*slot`.
  // Writes nothing yet. False only when out of memory.
  bool reserve(const held_folder &folder, const char *name, std::string path,
               std::string fallback, mode_t mode, const kb_account &owner,
               const void *tag, std::size_t *slot);
  // Stages `length` bytes of `data` in the place `slot` keeps, as stage()
  // does. On failure the place keeps its fallback and errno tells why.
  bool fill(std::size_t slot, const char *data, std::size_t length);

  void set_window(std::size_t window);

  // Whether staging another document needs settle() first.
  bool full() const;
  // Checks every open temporary file for write errors and closes it. On a
  // failure the document that failed and those after it will not be
  // committed; commit() then reports it.
  bool settle();

  // Documents staged from now on are renamed only after those staged before
  // are durable.
  void fence();

  struct failure {
    std::size_t index; // in staging order
    std::string path;
    const void *tag;
  };

  // Makes the staged documents durable and renames them over their targets,
  // in staging order. Returns true when all are stored. Otherwise `*failed`
  // is the document whose store failed: those before it are stored, those
  // after it are not; it is not stored either, unless the failure was a
  // flush of folders after its rename (then it holds the new content, which
  // may not survive a power cut). The group is empty afterwards.
  bool commit(failure *failed);

  std::size_t size() const { return staged_.size(); }
  const std::string &path(std::size_t index) const {
    return staged_[index].path;
  }

private:
  struct staged {
    const held_folder *folder;
    std::string name;
    std::string temp; // empty while a reserved place is not filled
    std::string path;
    unique_fd fd; // open until settled
    const void *tag;
    std::string fallback; // a reserved place's content if never filled
    mode_t mode;
    kb_account owner;
  };

  unique_fd create_temp(const held_folder &folder, const char *name,
                        std::string *temp);
  bool write_temp(staged *document, const char *data, std::size_t length);
  bool settle(bool written_back);
  bool settle_one(std::size_t index);
  void fill_reserved();
  bool sync_file_systems(std::size_t end);
  void remove_temps(std::size_t from);

  std::size_t window_;
  std::vector<staged> staged_;
  std::size_t open_ = 0;          // staged documents whose file is still open
  std::size_t settled_ = 0;       // the first `settled_` are checked and closed
  std::vector<std::size_t> late_; // reserved places filled, still open
  std::size_t bad_ = SIZE_MAX;    // first document that failed its check
  std::size_t fence_ = SIZE_MAX;
  std::uint64_t unique_;
};
