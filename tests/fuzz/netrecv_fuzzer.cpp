// The network-receive document from arbitrary bytes, beside a loopback
// stream and a remote one that the local-play step pairs with it.
#include "documents.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  upgrade_fuzzed_tree({{"conf.json", managed_conf},
                       {"netsend/a.json", loopback_stream},
                       {"netsend/b.json", remote_stream}},
                      "netrecv/sources.json", data, size);
  return 0;
}
