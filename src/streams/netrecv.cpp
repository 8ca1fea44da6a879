/*
 * Brings network-receive documents to the current layout, one file per callback of the folder
 * walk. Each document is loaded, its sources and then its top level are edited in memory, and it
 * is staged only if an edit set the shared `changed` flag. A failing edit returns before the
 * store, so a half-upgraded document is dropped.
 */
#include "streams/netrecv.hpp"

#include <cstdio>

#include <jansson.h>

#include "streams/folder_walk.hpp"
#include "streams/rules.hpp"
#include "util/kb/owned.hpp"
#include "util/kb/text.hpp"
#include "util/store/document.hpp"
#include "util/store/say.hpp"

namespace {

// Works in place and leaves `*changed` alone when nothing needs an edit, so one flag gathers the
// edits of several sources. {"ValidateSrcId": true} becomes {"Enabled": true}; an "Enabled" that
// is present, even false or null, is kept.
bool upgrade_source(json_t *source, bool *changed) {
  if (json_object_get(source, "Enabled") == nullptr) {
    if (json_object_set_new(source, "Enabled", json_true()) != 0) {
      sayf("<3> Failed to insert %s\n", "Enabled");
      return false;
    }
    *changed = true;
  }
  if (json_object_get(source, "ValidateSrcId") != nullptr) {
    if (json_object_del(source, "ValidateSrcId") != 0) {
      say("<3> Failed to remove ValidateSrcId");
      return false;
    }
    *changed = true;
  }
  if (!upgrade_profile(source, changed))
    return false;
  json_t *srtp = json_object_get(source, "SRTP");
  return srtp == nullptr || upgrade_srtp(srtp, changed);
}

// Only members of each source change, never "Sources" itself, so the plain
// iteration stays valid.
bool upgrade_sources(json_t *document, bool *changed) {
  const char *id;
  json_t *source;
  // A missing "Sources" gives a null object, over which Jansson iterates zero times, so such a
  // document passes.
  json_object_foreach(json_object_get(document, "Sources"), id, source) {
    if (!upgrade_source(source, changed))
      return false;
  }
  return true;
}

} // namespace

bool upgrade_netrecv_files(config_tree *tree, localplay_inputs *inputs) {
  return walk_stream_folder(tree, "netrecv", &tree->netrecv,
                            upgrade_netrecv_file, inputs);
}

int upgrade_netrecv_file(const kb_list *, const char *name, std::size_t index,
                         void *user) noexcept {
  auto *walk = static_cast<walk_record *>(user);
  auto *inputs = static_cast<localplay_inputs *>(walk->user);
  CharPtr path(kb_path_for_message(walk->folder->path.c_str(), name));
  bool changed = false;

  json_error_t error;
  JsonPtr document;
  if (!load_document(&walk->tree->leases, *walk->folder, name, path.get(),
                     &document, &error)) {
    sayf("<3> Failed loading netrecv '%s': %s\n", path.get(), error.text);
    return 0;
  }
  if (!upgrade_sources(document.get(), &changed))
    return 0;
  if (json_object_get(document.get(), "Sink") != nullptr) {
    if (json_object_del(document.get(), "Sink") != 0) {
      say("<3> Failed to remove Sink");
      return 0;
    }
    changed = true;
  }
  if (changed && !store_document(walk->tree, *walk->folder, name, path.get(),
                                 document.get(), store_owner::netrecv))
    return 0;
  // Only the first document of the listing takes part in local play.
  if (index == 0 && inputs != nullptr) {
    // The function is noexcept, so an exception from the string copy would end the process if it
    // left this block. The document is moved last, once the store no longer needs it.
    try {
      inputs->receive_name = name;
    } catch (...) {
      say("<3> Out of memory");
      return 0;
    }
    inputs->receive = std::move(document);
  }
  return 1;
}
