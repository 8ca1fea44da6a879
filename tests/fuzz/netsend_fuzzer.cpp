// A network-send stream document from arbitrary bytes; its identifier "a"
// has a network-receive partner, so the local-play step reads it too.
#include "documents.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  upgrade_fuzzed_tree({{"conf.json", managed_conf},
                       {"netsend/b.json", remote_stream},
                       {"netrecv/sources.json", receive_sources}},
                      "netsend/a.json", data, size);
  return 0;
}
