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
//   1. stage() each document, in the order the targets must be replaced.
//      reserve() stages one whose content a later step may replace: fill()
//      writes the new content, which takes the document's place in the
//      order, and removes the earlier temporary file. holds() says whether
//      the place is still in the group, read() what it holds now. A place
//      is held in memory, not written, while the places so held amount to
//      at most the group's budget; beyond it, it is written at once, and
//      a duplicate of its descriptor is kept to read it back (never its
//      name, which another account may have mounted something on); those
//      count in the window too. A held place is written when it is
//      filled, or at the commit.
//   2. Before each stage(), reserve() or fill(), settle() when full(): it
//      checks and closes the open temporary files, so that descriptors stay
//      within the window; when the places' own descriptors fill it, it
//      commits what is staged early (as on a full file system, below), and
//      holds() then tells which places were stored so. Staging does not
//      settle by itself: a failed check
//      is the failure of an earlier document, perhaps of an earlier step,
//      which stage() would misreport as its own; the caller stops instead,
//      and the commit names the document that failed. A staging call made
//      while full() is refused (EMFILE), whatever the window.
//   3. fence() at most once: documents staged after it are renamed only
//      once those before it are durable. A second fence is refused.
//   4. commit(): makes all temporary files durable (each file's own
//      check, sync_file_range WRITE|WAIT, with what its file system needs
//      besides: nothing on ext4 and f2fs, one fdatasync of the last file
//      written back on UBIFS, one syncfs before the checks on any other;
//      durable.hpp says why each is enough), renames them in order
//      (flushing the folders at the fence), then flushes every folder that
//      got a rename. It stops at the earliest failure and names that
//      document and the call that failed.
//   5. The destructor, and commit() for what it did not rename, remove the
//      temporary files; the targets of those keep their earlier content.
//
// With a kept set (keep_earlier_in()), each commit first keeps what the
// documents it will rename replace there, and makes that durable, before
// its first rename; a document whose keeping fails is "not stored", and so
// is every later one (all of them when the set's own flush fails). The
// order: every temporary file is checked and closed, then the set's
// folders, its links to the earlier documents and its record are made,
// then each file system's durable step runs, and only then is anything
// renamed. On a file system that takes one syncfs, that syncfs comes after
// the keeping and so makes the temporary files and the set durable at once:
// a set on that file system costs no flush of its own. Where every
// document is on such a file system and the window leaves room for
// keeping (a window of W temporary files leaves W more descriptors,
// size_commit_window), the files are kept open through the keeping and
// checked after the syncfs, which wrote them back: one call each, not a
// start of its writeback besides. On a file system that
// orders its metadata (ext4 with a journal, f2fs: check_each; UBIFS:
// sync_last) and holds both the set and the tree, the order alone is
// enough: the record's data is written back like a temporary file's (on
// UBIFS fdatasync()ed; a copy's is fsync()ed), and a cut cannot keep a
// rename without the links made before it (the journal commits in order;
// f2fs renames durably only at a checkpoint, which holds everything before
// it; UBIFS writes every name and inode through one journal head, which
// reaches the flash in order). A set on another file system than the
// documents gets one syncfs of its own file system, which makes its
// folders, links and record durable before the first rename.
//
// A full file system: when writing a temporary file fails with ENOSPC or
// EDQUOT, staging commits what is staged first (an early commit: the
// replaced documents free their space, and the fence ends there) and writes
// once more, so that a run gets as far as storing each document at once
// would. A failed early commit is kept: staging is refused from then on
// (ECANCELED), and commit() hands that failure back. A held place that the
// commit cannot write for want of room commits the documents before it
// first, the same way, and keeps those after it staged.
//
// Recording (a dry run): after record_only(), nothing is created, written,
// flushed or renamed. A place, and every document when the texts are kept,
// is held in memory as a held place is, so that fill() and read() work as
// in a real run; any other document is compared with its target as it is
// staged (nothing writes there meanwhile). commit() goes through them in
// staging order, comparing the held ones now, and keeps a record of each
// whose bytes, mode or owner would differ. A recording group never
// fails for the file system's sake: no room, no flush, no rename is tried.
//
// The states of one document, in order:
//
//   held       a reserved place whose content is in memory only
//              (reserve() within the budget)
//   written    its temporary file is complete and open (stage(), reserve(),
//              fill(), or the commit for a held place)
//   settled    checked for write errors and closed
//   renamed    over its target, by commit()
//   removed    its temporary file unlinked: not stored, or replaced by fill()
//
// A failure of a document (its write, held or not, its check, the file
// system's flush, its rename) marks it and every later one "not stored": none
// of them is renamed. A failed flush of folders marks the last document renamed
// before it: that one holds its new content, which may not survive a power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "util/kb/account.hpp"
#include "util/kb/fd.hpp"
#include "util/store/folder.hpp"
#include "util/store/kept/kept_set.hpp"
#include "util/store/store_cause.hpp"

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
  // Enough for every stream a large tree converts, small beside what a
  // device has: the cost of a place beyond it is one more write.
  static constexpr std::size_t default_held_budget = std::size_t{4} << 20;

  // At most `window` descriptors of temporary files are kept open at once;
  // full() says when settle() is due. Reserved places are held in memory up to
  // `held_budget` bytes in all.
  explicit commit_group(std::size_t window,
                        std::size_t held_budget = default_held_budget);
  commit_group(const commit_group &) = delete;
  commit_group &operator=(const commit_group &) = delete;
  // Removes the temporary files of documents not committed.
  ~commit_group();

  // Writes `length` bytes of `data` to a new temporary file beside `name` in
  // `folder` (which must outlive the group), with `mode` and `account` as
  // owner; `whose` comes back with a failure of this document.
  // On failure nothing of it remains, errno and cause() tell why, and the
  // documents staged before are untouched (or committed early, see above).
  bool stage(const held_folder &folder, const char *name, std::string path,
             const char *data, std::size_t length, mode_t mode,
             const kb_account &account, store_owner whose);

  // Stages as stage() does, or holds the content in memory within the
  // budget, and hands back the document's place in `*slot` for fill().
  // Slots count every document the group ever staged, so a slot outlives an
  // early commit.
  bool reserve(const held_folder &folder, const char *name, std::string path,
               const char *data, std::size_t length, mode_t mode,
               const kb_account &account, store_owner whose, std::size_t *slot);
  // Whether the place `slot` is still staged: an early commit stored it.
  bool holds(std::size_t slot) const;
  // What the place `slot` holds now: held, or read back from its temporary
  // file through the descriptor kept for it (whatever its name leads to
  // now). ENOENT for a slot holds() does not allow; EBADF for a place
  // filled (and so written) already, and once the commit has begun.
  bool read(std::size_t slot, std::string *text) const;
  // Replaces the content of the place `slot`, which holds() must allow, as
  // stage() writes it; an early commit on the way stages it as a new
  // document. The place's earlier file is closed (a failed close fails the
  // place, EIO) and removed without waiting for its writeback, so one more
  // descriptor than the window may be open meanwhile. On failure (EEXIST:
  // filled already) the place keeps its content and errno and cause() tell
  // why.
  bool fill(std::size_t slot, const char *data, std::size_t length);

  void set_window(std::size_t window);
  // Keeps what each commit replaces in `set` (which outlives the group;
  // null: nothing is kept).
  void keep_earlier_in(kept_set *set) { earlier_ = set; }

  // What a recording commit() found a document would change.
  struct record {
    std::string path;
    std::string before; // what the target holds (empty: no such file)
    std::string after;  // what would be stored
  };
  // Whether a record keeps the two texts, or only the path.
  enum class record_texts { none, kept };
  // Makes the group record instead of writing; before anything is staged.
  void record_only(record_texts texts);
  // The records of the commits so far, in order, handed over.
  std::vector<record> take_records();

  // Whether staging another document needs settle() first.
  bool full() const;
  // Checks every open temporary file for write errors and closes it; when
  // the places' descriptors alone fill the window, commits early. On a
  // failure the document that failed and those after it will not be
  // committed; commit() then reports it (an early commit's failure too).
  bool settle();

  // Documents staged from now on are renamed only after those staged before
  // are durable. False, with errno EBUSY and the first fence kept, when a
  // fence is set already: the group has room for one.
  [[nodiscard]] bool fence();
  // Documents from this index on were staged after the fence (SIZE_MAX: no
  // fence is set).
  std::size_t fenced_at() const { return fence_; }

  struct failure {
    std::size_t index; // in staging order, since the last commit
    std::string path;
    store_owner whose;
    store_cause cause; // the call that failed
  };

  // Makes the staged documents durable and renames them over their targets,
  // in staging order. Returns true when all are stored. Otherwise `*failed`
  // is the document whose store failed: those before it are stored, those
  // after it are not; it is not stored either, unless the failure was a
  // flush of folders after its rename (then it holds the new content, which
  // may not survive a power cut). The group is empty afterwards.
  bool commit(failure *failed);

  // Whether commit() has anything to do: documents staged, or the failure
  // of an early commit to hand back.
  bool pending() const { return !staged_.empty() || kept_.has_value(); }
  // Why the last stage(), reserve() or fill() failed.
  const store_cause &cause() const { return cause_; }

  std::size_t size() const { return staged_.size(); }
  const std::string &path(std::size_t index) const {
    return staged_[index].path;
  }
  store_owner whose(std::size_t index) const { return staged_[index].whose; }

private:
  struct staged {
    const held_folder *folder;
    std::string name;
    std::string temp;
    std::string path;
    unique_fd fd; // open while written, not yet settled
    store_owner whose;
    mode_t mode;
    kb_account account;
    std::size_t length = 0; // of what `temp` holds
    bool place = false;     // reserve()d: may be read back and filled
    bool filled = false;    // its content was replaced once by fill()
    std::string held{};     // a held place's content
    // A place's file, kept open to read it back until the commit begins:
    // its name, in a folder another account may write, is never reopened.
    unique_fd reader{};
    // Recording: a document whose text no one reads again is compared with
    // its target as it is staged, and only the outcome kept.
    bool compared = false;
    bool differs = false;
    bool target_file = false; // its target was a regular file then
    // The last temporary written back on its file system in this commit,
    // whose fdatasync ends the file system's durable step (sync_last).
    bool syncs_data = false;

    // A held place: every other document has its temporary file.
    bool in_memory() const { return temp.empty(); }
  };

  // The earliest document that failed, in staging order, and why: it and
  // every later one are not stored. Each phase of the commit reports to it.
  class earliest_failure {
  public:
    void report(std::size_t index, store_cause cause) {
      if (index < index_) {
        index_ = index;
        cause_ = std::move(cause);
      }
    }
    bool any() const { return index_ != SIZE_MAX; }
    bool before(std::size_t index) const { return index < index_; }
    // The first `count` documents, all before it, left the group.
    void drop(std::size_t count) {
      if (any())
        index_ -= count;
    }
    std::size_t index() const { return index_; }
    const store_cause &cause() const { return cause_; }
    // How many of the first `count` documents may still be stored.
    std::size_t cap(std::size_t count) const {
      return count < index_ ? count : index_;
    }

  private:
    std::size_t index_ = SIZE_MAX;
    store_cause cause_;
  };

  // While staging, every writeback starts before the checks wait; in the
  // commit, those a syncfs covered have been written back already.
  enum class writeback { to_start, at_commit };

  // Whether a temporary file keeps a descriptor to read it back.
  enum class read_back { kept, none };

  unique_fd create_temp(const held_folder &folder, const char *name,
                        std::string *temp, read_back back);
  bool write_temp(staged *document, const char *data, std::size_t length,
                  read_back back);
  bool write_with_room(staged *document, const char *data, std::size_t length);
  bool refused_while_full();
  bool add(staged document, const char *data, std::size_t length);
  bool add_new(const held_folder &folder, const char *name, std::string path,
               const char *data, std::size_t length, mode_t mode,
               const kb_account &account, store_owner whose, bool place);
  bool hold(staged document, const char *data, std::size_t length);
  bool record_staged(staged document, const char *data, std::size_t length);
  void release(staged *place);
  bool replace_place(std::size_t index, staged *document);
  bool commit_early();
  void write_held();
  bool write_held_text(std::size_t index);
  bool write_held_place(std::size_t *index);
  bool commit_first(std::size_t count, failure *failed);
  void keep_after(std::size_t count);
  bool settle(writeback state);
  void start_writeback(std::size_t index);
  bool settle_one(std::size_t index);
  void settle_late();
  void keep_earlier(std::size_t count);
  bool keeps_before_checks(std::size_t end) const;
  void make_earlier_durable(std::size_t count, std::span<const dev_t> synced);
  void make_durable(std::size_t count, std::vector<dev_t> *done,
                    std::size_t *marked);
  void mark_last_written(std::size_t end, std::vector<dev_t> *done);
  bool sync_data(std::size_t index);
  void sync_last_written(std::size_t end);
  bool sync_file_systems(std::size_t end, std::size_t *at,
                         std::vector<dev_t> *done);
  std::size_t rename_in_order(std::size_t count,
                              std::vector<const held_folder *> *unflushed);
  void hand_back(failure *failed);
  void drop_readers();
  void remove_temps(std::size_t from);
  void reset(std::size_t renamed);
  bool record_held(failure *failed);
  bool refill_held(std::size_t index, const char *data, std::size_t length);

  std::size_t window_;
  std::vector<staged> staged_;
  // Invariants between calls:
  // - open_ counts the documents whose `fd` is open, readers_ those whose
  //   `reader` is; together below window_ once settle() has run. No reader
  //   is open once commit() has begun.
  // - The first settled_ documents are settled, but for the places in
  //   late_; settled_ never passes the earliest failure.
  // - late_ holds the places filled, or written from memory, since the
  //   last settle, wherever they are in the order; each is open until the
  //   next settle.
  // - fence_ is the first document staged after the fence (SIZE_MAX: none).
  // - base_ counts the documents of the earlier commits: slot = base_ +
  //   index in staged_.
  // - kept_ is the failure of an early commit, until commit() hands it back.
  // - held_ counts the bytes of the held places; at most held_budget_.
  std::size_t open_ = 0;
  std::size_t readers_ = 0;
  std::size_t settled_ = 0;
  std::vector<std::size_t> late_;
  earliest_failure failed_;
  std::size_t fence_ = SIZE_MAX;
  std::size_t base_ = 0;
  std::optional<failure> kept_;
  std::size_t held_ = 0;
  std::size_t held_budget_;
  // Temporary files fill() replaced but could not remove yet.
  std::vector<std::pair<const held_folder *, std::string>> replaced_;
  store_cause cause_;
  // Recording: set by record_only(); the records kept since the last
  // take_records().
  bool recording_ = false;
  record_texts texts_ = record_texts::none;
  std::vector<record> records_;
  kept_set *earlier_ = nullptr;
};
