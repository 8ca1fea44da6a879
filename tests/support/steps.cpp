#include "support/steps.hpp"

#include <stdexcept>
#include <string>

#include "conf/conf.hpp"
#include "driver/trail.hpp"
#include "streams/folder_walk.hpp"
#include "streams/localplay.hpp"
#include "streams/netrecv.hpp"
#include "streams/netsend.hpp"
#include "util/store/config_tree.hpp"
#include "util/store/document.hpp"

namespace {

void open_tree(const target &where, config_tree *tree) {
  if (!open_config_tree(where, tree))
    throw std::runtime_error("cannot open " + where.folder);
}

// Loads every listed document of `folder` as a step would have.
template <typename Each>
void gather(config_tree *tree, const char *name, held_folder *folder,
            Each each) {
  ListPtr list;
  if (!list_stream_folder(tree, name, folder, &list))
    throw std::runtime_error(std::string("cannot list ") + name);
  const char *element;
  for (std::size_t i = 0; kb_list_get(list.get(), i, &element); ++i) {
    const std::string path = folder->path + "/" + element;
    JsonPtr document;
    json_error_t error;
    if (!load_document(*folder, element, path.c_str(), &document, &error))
      throw std::runtime_error("cannot load " + path + ": " + error.text);
    each(element, std::move(document));
  }
}

} // namespace

// As the driver runs a step, with what it stores committed at the end.
template <typename Step> bool run_staged(config_tree *tree, Step step) {
  run_trail trail;
  return attempt_staged(tree, &trail, step) && commit_staged(tree, &trail);
}

bool run_conf(const target &where, bool *managed) {
  config_tree tree;
  open_tree(where, &tree);
  return run_staged(&tree, [&] { return upgrade_conf(&tree, managed); });
}

bool run_netsend(const target &where) {
  config_tree tree;
  open_tree(where, &tree);
  return run_staged(&tree,
                    [&] { return upgrade_netsend_files(&tree, nullptr); });
}

bool run_netrecv(const target &where) {
  config_tree tree;
  open_tree(where, &tree);
  return run_staged(&tree,
                    [&] { return upgrade_netrecv_files(&tree, nullptr); });
}

bool run_localplay(const target &where) {
  config_tree tree;
  open_tree(where, &tree);
  localplay_inputs inputs;
  gather(&tree, "netsend", &tree.netsend,
         [&](const char *name, JsonPtr stream) {
           if (!note_stream(&inputs, name, pairing_kind(stream.get()),
                            stream.get(), SIZE_MAX))
             throw std::bad_alloc();
         });
  gather(&tree, "netrecv", &tree.netrecv,
         [&](const char *name, JsonPtr document) {
           if (inputs.receive)
             return;
           inputs.receive = std::move(document);
           inputs.receive_name = name;
         });
  return run_staged(&tree,
                    [&] { return upgrade_localplay_sources(&tree, &inputs); });
}
