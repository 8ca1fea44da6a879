// The main configuration document from arbitrary bytes.
#include "documents.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  upgrade_fuzzed_tree({{"netsend/a.json", loopback_stream},
                       {"netrecv/sources.json", receive_sources}},
                      "conf.json", data, size);
  return 0;
}
