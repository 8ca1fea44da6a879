#pragma once

#include <cstddef>

#include "util/kitbox.hpp"
#include "util/target.hpp"

// Upgrades every network-send stream document of the "netsend" folder.
bool upgrade_netsend_files(const target &where);

// Walk callback; `user` is the `const target *` of the walk.
int upgrade_netsend_file(const kb_list *list, const char *name,
                         std::size_t index, void *user) noexcept;
