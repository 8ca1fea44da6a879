// The upgrade steps run on their own over a test tree, each with the tree
// opened as a run opens it.
#pragma once

#include "util/store/target.hpp"

struct config_tree;

bool run_conf(const target &where, bool *managed);
bool run_netsend(const target &where);
bool run_netrecv(const target &where);
// The three stream steps in a row as the driver runs them, each handing the
// next what it noted, with what they store committed at the end; the
// driver's own lines are left out.
bool run_streams(const target &where);

// The three stream steps as run_streams runs them, over `tree` opened at
// `where`, with nothing committed: what they staged stays in `tree->group`.
bool stage_streams(const target &where, config_tree *tree);
