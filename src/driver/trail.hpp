// Which lines end a failed run. Each failing operation prints its own line
// and each caller adds its own; this file holds what the driver adds: the
// line of the step that failed, and, when committing what the steps had
// stored fails first, the line of that store and of the step that made it,
// as if each document had been stored the moment its step made it.
#pragma once

#include "util/kb/fd.hpp"
#include "util/store/config_tree.hpp"

// The steps of a run, in order.
enum run_step {
  step_conf,
  step_netsend,
  step_netrecv,
  step_localplay,
  run_steps // how many there are
};

// How the trail of a run ends so far.
struct run_trail {
  // Set when a commit failed: the step whose document failed, which ends
  // the trail instead of the step that was running.
  bool commit_failed = false;
  run_step failed_step = step_conf;
};

// Prints the line that ends the trail of a run stopped while `step` ran
// and returns the exit status of a failed run.
int end_failed_run(const run_trail &trail, run_step step);

// Commits the tree's group; in a dry run, prints "<6> Would store PATH" (and
// the diff, when asked) for each document the commit would change, in its
// order. On failure prints why and the store line of the document that
// failed and what its owner's step adds, and records that step in `trail`.
bool commit_staged(config_tree *tree, run_trail *trail);

// While documents are staged, a failing step's lines must wait: if
// committing what was staged before its failure fails, that earlier store is
// what the run reports, as it would have been had each document been stored
// at once. Holding puts a file in memory in the place of standard output's
// descriptor, so that whatever writes there is held in order; the held lines
// are printed when the holder ends, unless dropped.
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
  unique_fd real_;   // standard output while it is held
  unique_fd memory_; // what was held
  bool dropped_ = false;
};

// Runs `step`. When it fails, what the tree's group holds (the documents
// stored before the failure, by this step and earlier ones) is committed
// first, and a failed commit prints its own trail instead of the step's.
template <typename Step>
bool attempt_staged(config_tree *tree, run_trail *trail, Step step) {
  held_lines held(true); // the step may stage before it fails

  if (step())
    return true;
  held.stop();
  if (tree->group.pending() && !commit_staged(tree, trail))
    held.drop();
  return false;
}
