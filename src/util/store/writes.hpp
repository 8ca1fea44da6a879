// The one seam through which every change a run makes to the tree, and
// beside it, goes: the documents' commit (with the kept set), the sweeps,
// the move aside and its way back, the links and the set of a restore.
// There are two implementations, chosen once when the tree is opened: the
// durable one makes each write with its flushes; the recording one (a dry
// run) opens and checks what the durable one would write, prints each
// intent as a "<6> Would ..." line, and writes nothing but the lock. Above
// the store nothing asks which one runs; a new kind of write is a new pure
// virtual here, so that neither implementation can lack it.
//
// The writes of an upgrade, in the order a run makes them:
//   1. list() sweeps the leftovers of an interrupted store as the steps
//      list their folders; sweep() those of the configuration folder.
//   2. commit() replaces what the steps staged, keeping what it replaces
//      (kept_set.hpp), at the first failure and at the end.
//   3. move_aside() instead, for a configuration no manager names.
// And of a restore:
//   1. sweep() of each folder of the tree a document goes back to.
//   2. commit() of the set's documents staged over their targets.
//   3. restore_link() for each link the set keeps, then flush_restored().
//   4. leave() for each document of the tree the set does not hold.
//   5. remove_set(), then report_restored().
//   Or move_back() of "<folder>.old", where there is no configuration folder.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "util/store/commit.hpp"
#include "util/store/folder.hpp"
#include "util/store/kept/kept_read.hpp"
#include "util/store/target.hpp"

struct config_tree;
struct kb_list;

// What a commit's records are of, in a dry run's lines.
enum class record_verb { store, restore };

class tree_writes {
public:
  virtual ~tree_writes() = default;

  // Lists the files of `folder` ending in `suffix` as a step walks them
  // (kb_get_files_in_folder_at, resolved beneath the folder's root),
  // sweeping leftovers on the way where the run writes.
  virtual int list(const held_folder &folder, const char *suffix,
                   kb_list **list) = 0;
  // The leftovers of an interrupted store in `folder`. Housekeeping only:
  // nothing ever reads them, and a failure is no failure of the run.
  virtual void sweep(const held_folder &folder) = 0;

  // Commits the tree's group (commit.hpp): stores, or prints "<6> Would
  // store PATH" / "<6> Would restore PATH" (and the diff when asked) for
  // each document it would change, after the line of a kept set it would
  // replace. On failure `*failed` names the document; nothing is printed of
  // the failure.
  virtual bool commit(config_tree *tree, record_verb verb,
                      commit_group::failure *failed) = 0;

  // Renames the configuration folder to "<folder>.old" in its parent and
  // flushes that, printing what it did or why it could not.
  virtual bool move_aside(config_tree *tree) = 0;
  // The way back, for a restore: returns the run's exit status, having
  // printed its line.
  virtual int move_back(config_tree *tree) = 0;

  // Moves the link `entry` the set keeps back into `to`, as it was; its
  // target was never replaced. `path` is what messages print.
  virtual bool restore_link(config_tree *tree, const kept_entry &entry,
                            const held_folder &to, const char *path) = 0;
  // Makes the links moved back durable.
  virtual bool flush_restored(config_tree *tree) = 0;
  // A document of the tree, `path`, that the set does not hold: a restore
  // leaves it as it is.
  virtual void leave(const config_tree &tree, const char *path) = 0;
  // Removes the kept set (renamed away, the rename flushed, then removed).
  virtual bool remove_set(config_tree *tree) = 0;
  // What an earlier drop of the set left, renamed away. Housekeeping only.
  virtual void sweep_dropped_set(config_tree *tree) = 0;
  // The restore is done: `count` entries of the set, made by `release`.
  virtual void report_restored(const config_tree &tree, std::size_t count,
                               const std::string &release) = 0;

  // The exit status of a run that succeeded: 0, or 2 for a dry run that
  // would change something.
  virtual int status() const = 0;
};

// The writes of `where`: recorded when it asks for a dry run (the group
// then records; `group` outlives them), else made.
std::unique_ptr<tree_writes> make_tree_writes(const target &where,
                                              commit_group *group);

// Before the lines of a move aside that `error` refused: when "<folder>.old"
// is what stands in its way (an earlier move aside's, kept), a line that
// names it and what to do. Both implementations print it.
void tell_old_in_the_way(const config_tree &tree, int error);

// The implementations, for make_tree_writes and their tests.
std::unique_ptr<tree_writes> durable_writes();
std::unique_ptr<tree_writes> recorded_writes(run_diff diff);
