#include "streams/rules.hpp"

// Placeholder until the stream rules land.
bool upgrade_profile(json_t *, bool *) { return true; }
bool upgrade_srtp(json_t *, bool *) { return true; }
