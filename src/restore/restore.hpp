// --restore: the configuration as it was before the upgrade that made the
// kept set, for the earlier release after a fallback. A step beside the
// upgrade's, over the set's reading side (kept_read.hpp) and the writes of
// the run (writes.hpp), which print what a dry run would do.
//
// The sequence:
//   1. Open the tree as an upgrade does (the lock first).
//   2. Without a configuration folder, move "<folder>.old" back instead, if
//      an upgrade moved it aside; that is all.
//   3. Open the set "<folder>.earlier" and list what it keeps: the files and
//      the links, each folder's in byte order, nothing swept or resolved.
//   4. Sweep the configuration folder's leftovers.
//   5. A set that keeps nothing (cut short before the upgrade replaced
//      anything) is removed: there is nothing to restore.
//   6. Read its record: which release made it.
//   7. Stage each file the set keeps over its place in the tree (each
//      stream folder opened as a run opens it, and swept), with its bytes,
//      mode and owner, read bounded as a load is; commit them together.
//   8. Move each link the set keeps back, as the link it was; flush that.
//   9. Name each document of the tree the set does not hold: it is left as
//      it is (a dry run says so).
//  10. Remove the set, and say how many entries came back.
// A run cut short leaves each document upgraded or restored and the set in
// place, so running it again finishes the job.
#pragma once

#include "util/store/target.hpp"

// Runs the sequence above for `where`. Prints one "<5> " line and returns 0
// when it restored something; prints why and returns 1 otherwise, also when
// there is nothing to restore. A dry run writes nothing: it prints "<6>
// Would restore PATH" for each entry that would change, "<6> Would leave
// PATH: not in SET" for each document left, "<6> Would remove SET", or
// "<6> Would move FOLDER.old back to FOLDER", and returns 2 then.
int run_restore(const target &where);
