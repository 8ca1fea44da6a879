#pragma once

#include "util/target.hpp"

// Upgrades "conf.json" in place, or moves the whole configuration folder
// aside to its ".old" path when "DeviceInfo" names no "Manager". `*managed`
// is written once the document has been read; it is left alone when there
// is no "conf.json" or it cannot be read.
bool upgrade_conf(const target &where, bool *managed);
