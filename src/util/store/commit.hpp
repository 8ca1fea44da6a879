// Group commit: documents are written to temporary files as the steps go
// ("staged") and replace their targets together at the end, with one flush
// of each file system instead of two per document.
//
// Guarantees, power cuts included: every target holds its earlier or its new
// content, never a mix; a target is replaced only once its new content is on
// storage; the replacements become visible, and durable, in staging order
// (across a fence, strictly: everything before it is durable before anything
// after it is renamed). Nothing here prints.
//
// Calling sequence:
//
//   1. stage() each document, in the order the targets must be replaced;
//      reserve() keeps a place in that order for a document whose content
//      is known only later, and fill() writes it there.
//   2. Before each stage() or fill(), settle() when full(): it checks and
//      closes the open temporary files, so that descriptors stay within the
//      window. Staging cannot settle by itself: a failed check is the
//      failure of an earlier document, perhaps of an earlier step, which
//      stage() would misreport as its own; the caller stops instead, and
//      the commit names the document that failed.
//   3. fence() at most once: documents staged after it are renamed only
//      once those before it are durable. A second fence is refused.
//   4. commit(): writes the fallback of every place no fill() reached, makes
//      all temporary files durable (one syncfs per file system, then each
//      file's own check), renames them in order (flushing the folders at
//      the fence), then flushes every folder that got a rename. It stops at
//      the earliest failure and names that document.
//   5. The destructor, and commit() for what it did not rename, remove the
//      temporary files; the targets of those keep their earlier content.
//
// The states of one document, in order:
//
//   reserved   a place in the order, nothing on disk (reserve() only)
//   written    its temporary file is complete and open (stage(), fill())
//   settled    checked for write errors and closed
//   renamed    over its target, by commit()
//   removed    its temporary file unlinked: not stored
//
// A failure of a document (its write, its check, the file system's flush,
// its rename) marks it and every later one "not stored": none of them is
// renamed. A failed flush of folders marks the last document renamed before
// it: that one holds its new content, which may not survive a power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "util/kb/fd.hpp"
#include "util/kb/kitbox.hpp"
#include "util/store/folder.hpp"

// Whose a staged document is: handed back with its failure, so that the
// caller can tell which trail ends the run. The group gives it no meaning.
enum class store_owner : unsigned char {
  conf,              // the main configuration step
  netsend,           // the network-send step
  netrecv,           // the network-receive step
  localplay_stream,  // a stream the local-play step converted
  localplay_receive, // the receive document the local-play step changed
};

class commit_group {
public:
  // At most `window` temporary files are kept open at once; full() says
  // when settle() is due.
  explicit commit_group(std::size_t window);
  commit_group(const commit_group &) = delete;
  commit_group &operator=(const commit_group &) = delete;
  // Removes the temporary files of documents not committed.
  ~commit_group();

  // Writes `length` bytes of `data` to a new temporary file beside `name` in
  // `folder` (which must outlive the group), with `mode` and `account` as
  // owner; `whose` comes back with a failure of this document.
  // On failure nothing of it remains, errno tells why, and the documents
  // staged before are untouched.
  bool stage(const held_folder &folder, const char *name, std::string path,
             const char *data, std::size_t length, mode_t mode,
             const kb_account &account, store_owner whose);

  // Keeps a place in staging order for a document whose final content is
  // known later: fill() stages it there; if nothing has by the commit, the
  // commit stages `fallback` there. The place comes back through `*slot`.
  // Writes nothing yet. False only when out of memory.
  bool reserve(const held_folder &folder, const char *name, std::string path,
               std::string fallback, mode_t mode, const kb_account &account,
               store_owner whose, std::size_t *slot);
  // Stages `length` bytes of `data` in the place `slot` keeps, as stage()
  // does. On failure (EEXIST: the place was filled already) the place keeps
  // its fallback and errno tells why.
  bool fill(std::size_t slot, const char *data, std::size_t length);

  void set_window(std::size_t window);

  // Whether staging another document needs settle() first.
  bool full() const;
  // Checks every open temporary file for write errors and closes it. On a
  // failure the document that failed and those after it will not be
  // committed; commit() then reports it.
  bool settle();

  // Documents staged from now on are renamed only after those staged before
  // are durable. False, with errno EBUSY and the first fence kept, when a
  // fence is set already: the group has room for one.
  [[nodiscard]] bool fence();

  struct failure {
    std::size_t index; // in staging order
    std::string path;
    store_owner whose;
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
    unique_fd fd; // open while written, not yet settled
    store_owner whose;
    std::string fallback; // a reserved place's content if never filled
    mode_t mode;
    kb_account account;
  };

  // The earliest document that failed, in staging order: it and every later
  // one are not stored. Each phase of the commit reports to it.
  class earliest_failure {
  public:
    void report(std::size_t index) {
      if (index < index_)
        index_ = index;
    }
    bool any() const { return index_ != SIZE_MAX; }
    bool before(std::size_t index) const { return index < index_; }
    std::size_t index() const { return index_; }
    // How many of the first `count` documents may still be stored.
    std::size_t cap(std::size_t count) const {
      return count < index_ ? count : index_;
    }

  private:
    std::size_t index_ = SIZE_MAX;
  };

  // Whether the file system's flush has written every file back already,
  // so that a check only collects errors, or writebacks must start first.
  enum class writeback { to_start, done };

  unique_fd create_temp(const held_folder &folder, const char *name,
                        std::string *temp);
  bool write_temp(staged *document, const char *data, std::size_t length);
  bool settle(writeback state);
  void start_writeback(std::size_t index);
  bool settle_one(std::size_t index);
  void settle_late();
  void fill_reserved();
  void make_durable();
  bool sync_file_systems(std::size_t end);
  std::size_t rename_in_order(std::vector<const held_folder *> *unflushed);
  void hand_back(failure *failed);
  void remove_temps(std::size_t from);
  void reset();

  std::size_t window_;
  std::vector<staged> staged_;
  // Invariants between calls:
  // - open_ counts the documents whose `fd` is open; at most window_ of
  //   them once settle() has run.
  // - The first settled_ documents are settled, or reserved places not yet
  //   filled; settled_ never passes the earliest failure.
  // - late_ holds the reserved places filled since the last settle,
  //   wherever they are in the order; each is open until the next settle.
  // - fence_ is the first document staged after the fence (SIZE_MAX: none).
  std::size_t open_ = 0;
  std::size_t settled_ = 0;
  std::vector<std::size_t> late_;
  earliest_failure failed_;
  std::size_t fence_ = SIZE_MAX;
  std::uint64_t unique_;
};
