// --drop-kept: the update client's "mark good". Once the new release is
// confirmed, the kept set has done its work, and restoring it later would
// undo the new release's own changes.
#pragma once

#include "util/store/target.hpp"

// Drops the kept set beside `where.folder` as every drop does (renamed
// away, the rename flushed, then removed), holding the run's lock so that
// no upgrade or restore works on it meanwhile. Prints nothing and returns
// 0 when it is gone, or when there is none; prints why and returns 1 when
// it cannot be opened as only root's own set may be, or cannot be removed.
// The removal is the run's writes' (writes.hpp): a dry run prints "<6>
// Would remove SET" and returns 2 when there is a set, 0 when there is none.
int run_drop_kept(const target &where);
