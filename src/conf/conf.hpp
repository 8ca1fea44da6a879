#pragma once

#include "util/store/config_tree.hpp"

// Upgrades "conf.json" in place, or moves the whole configuration folder
// aside to its ".old" path when "DeviceInfo" names no "Manager". `*managed`
// is written once the document has been read; it is left alone when there
// is no "conf.json" or it cannot be read. The upgraded document is staged in
// the tree's group, not written: it replaces "conf.json" when the driver
// commits the group (see commit.hpp for what a failed commit leaves). The
// move aside is not staged: it happens here, at once.
bool upgrade_conf(config_tree *tree, bool *managed);
