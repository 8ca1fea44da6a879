#include "streams/localplay.hpp"

// Placeholder until the local-play conversion lands.
bool upgrade_localplay_sources(const target &) { return true; }
