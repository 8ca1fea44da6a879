#pragma once

#include <cstddef>

#include "streams/localplay.hpp"
#include "util/kb/listing.hpp"
#include "util/store/config_tree.hpp"

// Upgrades every network-send stream document of the "netsend" folder, held
// open in `tree->netsend` afterwards, and notes in `inputs` (unless null)
// what the local-play step needs of each stream. The changed documents are
// staged in the tree's group, which the driver commits at the end of the
// run or when a step fails; with `inputs`, a stream the local-play step may
// convert only keeps its place there, filled by that step or by the commit.
bool upgrade_netsend_files(config_tree *tree, localplay_inputs *inputs);

// Walk callback; `user` is the walk_record, whose user is the inputs.
int upgrade_netsend_file(const kb_list *list, const char *name,
                         std::size_t index, void *user) noexcept;
