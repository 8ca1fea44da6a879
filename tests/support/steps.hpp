// The upgrade steps run on their own over a test tree, each with the tree
// opened as a run opens it.
#pragma once

#include "util/store/target.hpp"

bool run_conf(const target &where, bool *managed);
bool run_netsend(const target &where);
bool run_netrecv(const target &where);
