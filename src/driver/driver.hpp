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
// status: 0 or 1, and 2 for a dry run (`where.writes`) that would succeed
// and change something.
int run_upgrade(const target &where, int argc, const char *const *argv);
