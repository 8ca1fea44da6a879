#pragma once

#include "util/target.hpp"

// Converts loopback stream pairs into local-play sources.
bool upgrade_localplay_sources(const target &where);
