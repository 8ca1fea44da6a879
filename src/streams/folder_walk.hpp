#pragma once

#include "util/kitbox.hpp"
#include "util/target.hpp"

// Hands every ".json" file of the folder `name` below `where.folder` to
// `callback`, with `&where` as its user pointer. A missing folder holds
// nothing to upgrade; any other listing error, or a failing callback, prints
// its line and fails.
bool walk_stream_folder(const target &where, const char *name,
                        kb_list_callback callback);
