#pragma once

#include "util/store/config_tree.hpp"

// Upgrades "conf.json" in place, or moves the whole configuration folder
// aside to its ".old" path when "DeviceInfo" names no "Manager". `*managed`
// is written once the document has been read; it is left alone when there
// is no "conf.json" or it cannot be read. A failure before the store leaves
// "conf.json" as it was; a failed store leaves its earlier content, unless
// only the final flush of the folder failed (then the new content is there
// but may not survive a power cut).
bool upgrade_conf(config_tree *tree, bool *managed);
