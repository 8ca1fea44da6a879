/*
 * Upgrades the profile and SRTP settings of network-send streams, one file per callback of the
 * folder walk, and records for the local-play step how each stream may pair. An edited stream is
 * staged before it is noted; an unedited one is only noted.
 */
#include "streams/netsend.hpp"

#include <cstdio>
#include <string>

#include <jansson.h>

#include "streams/folder_walk.hpp"
#include "streams/localplay.hpp"
#include "streams/rules.hpp"
#include "util/kb/owned.hpp"
#include "util/kb/text.hpp"
#include "util/store/document.hpp"
#include "util/store/say.hpp"

bool upgrade_netsend_files(config_tree *tree, localplay_inputs *inputs) {
  return walk_stream_folder(tree, "netsend", &tree->netsend,
                            upgrade_netsend_file, inputs);
}

int upgrade_netsend_file(const kb_list *, const char *name, std::size_t,
                         void *user) noexcept {
  auto *walk = static_cast<walk_record *>(user);
  auto *inputs = static_cast<localplay_inputs *>(walk->user);
  CharPtr path(kb_path_for_message(walk->folder->path.c_str(), name));
  bool changed = false;

  json_error_t error;
  JsonPtr stream;
  if (!load_document(&walk->tree->leases, *walk->folder, name, path.get(),
                     &stream, &error)) {
    sayf("<3> Failed loading netsend '%s': %s\n", path.get(), error.text);
    return 0;
  }
  if (!upgrade_profile(stream.get(), &changed))
    return 0;
  json_t *srtp = json_object_get(stream.get(), "SRTP");
  if (srtp != nullptr && !upgrade_srtp(srtp, &changed))
    return 0;
  const stream_pairing::kind_t kind = pairing_kind(stream.get());
  // A stream the local-play step may convert keeps its place in the walk:
  // whichever content is final is written there, once.
  std::size_t slot = SIZE_MAX;
  if (changed &&
      (inputs != nullptr && kind == stream_pairing::loopback_alsa
           ? !reserve_document(walk->tree, *walk->folder, name, path.get(),
                               stream.get(), store_owner::netsend, &slot)
           : !store_document(walk->tree, *walk->folder, name, path.get(),
                             stream.get(), store_owner::netsend)))
    return 0;
  // This must follow the store: the device and action noted here have to be in the stored form
  // when the stream was stored.
  if (inputs != nullptr &&
      !note_stream(inputs, name, kind, stream.get(), slot)) {
    say("<3> Out of memory");
    return 0;
  }
  return 1;
}
