#include "streams/netsend.hpp"

// Placeholder until the network-send upgrade lands.
bool upgrade_netsend_files(const target &) { return true; }
int upgrade_netsend_file(const kb_list *, const char *, std::size_t,
                         void *) noexcept {
  return 1;
}
