#pragma once

#include <jansson.h>

// Renames the earlier "Profile" names of `object` to the current ones.
bool upgrade_profile(json_t *object, bool *changed);

// Completes an "SRTP" object with the "SRTPKeyType" its key length implies.
bool upgrade_srtp(json_t *srtp, bool *changed);
