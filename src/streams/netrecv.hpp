#pragma once

#include <cstddef>

#include "streams/localplay.hpp"
#include "util/kb/listing.hpp"
#include "util/store/config_tree.hpp"

// Upgrades every network-receive document of the "netrecv" folder, held open
// in `tree->netrecv` afterwards, and hands the first one, as upgraded, to
// `inputs` (unless null) for the local-play step. The changed documents are
// staged in the tree's group, which the driver commits at the end of the
// run or when a step fails.
bool upgrade_netrecv_files(config_tree *tree, localplay_inputs *inputs);

// Walk callback; `user` is the walk_record, whose user is the inputs.
int upgrade_netrecv_file(const kb_list *list, const char *name,
                         std::size_t index, void *user) noexcept;
