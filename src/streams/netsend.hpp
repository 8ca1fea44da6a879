#pragma once

#include <cstddef>

#include "streams/localplay.hpp"
#include "util/kb/kitbox.hpp"
#include "util/store/config_tree.hpp"

// Upgrades every network-send stream document of the "netsend" folder, held
// open in `tree->netsend` afterwards, and notes in `inputs` (unless null)
// what the local-play step needs of each stream. The changed documents are
// committed together when the walk ends or stops.
bool upgrade_netsend_files(config_tree *tree, localplay_inputs *inputs);

// Walk callback; `user` is the walk_record, whose user is the inputs.
int upgrade_netsend_file(const kb_list *list, const char *name,
                         std::size_t index, void *user) noexcept;
