#include "streams/netrecv.hpp"

#include <cstdio>

#include <jansson.h>

#include "streams/folder_walk.hpp"
#include "streams/rules.hpp"
#include "util/document.hpp"
#include "util/owned.hpp"

namespace {

bool upgrade_source(json_t *source, bool *changed) {
  if (json_object_get(source, "Enabled") == nullptr) {
    if (json_object_set_new(source, "Enabled", json_true()) != 0) {
      printf("<3> Failed to insert %s\n", "Enabled");
      return false;
    }
    *changed = true;
  }
  if (json_object_get(source, "ValidateSrcId") != nullptr) {
    if (json_object_del(source, "ValidateSrcId") != 0) {
      puts("<3> Failed to remove ValidateSrcId");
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
  json_object_foreach(json_object_get(document, "Sources"), id, source) {
    if (!upgrade_source(source, changed))
      return false;
  }
  return true;
}

} // namespace

bool upgrade_netrecv_files(const target &where) {
  return walk_stream_folder(where, "netrecv", upgrade_netrecv_file);
}

int upgrade_netrecv_file(const kb_list *, const char *name, std::size_t,
                         void *user) noexcept {
  const target &where = *static_cast<const target *>(user);
  CharPtr folder(kb_strdup_printf("%s/%s", where.folder.c_str(), "netrecv"));
  CharPtr path(kb_strdup_printf("%s/%s", folder.get(), name));
  bool changed = false;

  json_error_t error;
  JsonPtr document(json_load_file(path.get(), 0, &error));
  if (!document) {
    printf("<3> Failed loading netrecv '%s': %s\n", path.get(), error.text);
    return 0;
  }
  if (!upgrade_sources(document.get(), &changed))
    return 0;
  if (json_object_get(document.get(), "Sink") != nullptr) {
    if (json_object_del(document.get(), "Sink") != 0) {
      puts("<3> Failed to remove Sink");
      return 0;
    }
    changed = true;
  }
  if (changed &&
      !store_document(path.get(), document.get(), where.account.c_str()))
    return 0;
  return 1;
}
