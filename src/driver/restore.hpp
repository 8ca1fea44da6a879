// --restore: the configuration as it was before the upgrade that made the
// kept set, for the earlier release after a fallback.
#pragma once

#include "util/store/target.hpp"

// Puts every document of the kept set beside `where.folder` back, its
// bytes, mode and owner, in one group commit, then drops the set; a run cut
// short leaves each document upgraded or restored and the set in place, so
// running it again finishes the job. Without a configuration folder, one
// moved aside ("<folder>.old") is moved back instead. Prints one "<5> "
// line and returns 0 when it restored something; prints why and returns 1
// otherwise, also when there is nothing to restore. A dry run
// (`where.writes`) writes nothing: it prints "<6> Would restore PATH" for
// each document that would change, "<6> Would remove SET" for the set, or
// "<6> Would move FOLDER.old back to FOLDER", and returns 2 then.
int run_restore(const target &where);
