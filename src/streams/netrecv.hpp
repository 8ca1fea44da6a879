#pragma once

#include <cstddef>

#include "util/kitbox.hpp"
#include "util/target.hpp"

// Upgrades every network-receive document of the "netrecv" folder.
bool upgrade_netrecv_files(const target &where);

// Walk callback; `user` is the `const target *` of the walk.
int upgrade_netrecv_file(const kb_list *list, const char *name,
                         std::size_t index, void *user) noexcept;
