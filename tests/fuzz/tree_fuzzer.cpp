// A whole configuration from arbitrary bytes: the input is cut at each
// line "--" into the documents below, in this order, so that streams and
// their receive partners vary together. A document that the input does not
// reach, or an empty one, is missing.
#include <string>
#include <string_view>

#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  static const char *const names[] = {"conf.json", "netsend/a.json",
                                      "netsend/b.json", "netrecv/a.json",
                                      "netrecv/b.json"};
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  std::vector<tree_file> files;
  for (const char *name : names) {
    if (rest.empty())
      break;
    std::size_t cut = rest.find("\n--\n");
    if (cut != 0)
      files.push_back({name, std::string(rest.substr(0, cut))});
    rest = cut == std::string_view::npos ? std::string_view()
                                         : rest.substr(cut + 4);
  }
  upgrade_tree(files);
  return 0;
}
