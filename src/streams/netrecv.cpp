#include "streams/netrecv.hpp"

// Placeholder until the network-receive upgrade lands.
bool upgrade_netrecv_files(const target &) { return true; }
int upgrade_netrecv_file(const kb_list *, const char *, std::size_t,
                         void *) noexcept {
  return 1;
}
