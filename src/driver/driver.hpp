// The upgrade: the guard, then the steps in a fixed order, each staging
// what it stores in one group that is committed at the first failure and
// at the end. The sequence:
//   1. Open the tree (open_config_tree): the lock first, so that a second
//      run waits here and then finds the work done; then the folder that
//      holds the configuration folder (beneath the root, with --root) and
//      the configuration folder itself, held for the whole run; and the
//      run's writes, made or recorded (writes.hpp).
//   2. The guard (check_old_path): a layout too old ends the run.
//   3. The account that will own what is stored, looked up once.
//   4. The configuration folder's leftovers swept.
//   5. upgrade_conf: conf.json staged, or the folder moved aside (then the
//      run ends here).
//   6. upgrade_netsend_files, upgrade_netrecv_files,
//      upgrade_localplay_sources, each listing its folder as it walks it.
//   7. The commit: what the steps staged replaces its targets, what they
//      replace kept first in the kept set (kept_set.hpp), in one group.
// A failing step commits what was staged before it, then ends the trail
// (trail.hpp).
#pragma once

#include "util/store/target.hpp"

// True when a configuration folder exists under `old_prefix` and none under
// `new_prefix`: a layout too old to be upgraded directly.
bool check_old_path(const target &where, const char *old_prefix,
                    const char *new_prefix);

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// no file the run opens (the lock, a document) can become standard output
// and take the trail. False when one cannot be opened so.
bool open_standard_descriptors();

// The whole upgrade, `argv[1]` and `argv[2]` the prefixes; returns the exit
// status: 0 or 1, and 2 for a dry run that would succeed and change
// something.
int run_upgrade(const target &where, int argc, const char *const *argv);
