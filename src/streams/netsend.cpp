#include "streams/netsend.hpp"

#include <cstdio>

#include <jansson.h>

#include "streams/folder_walk.hpp"
#include "streams/rules.hpp"
#include "util/document.hpp"
#include "util/owned.hpp"

bool upgrade_netsend_files(const target &where) {
  return walk_stream_folder(where, "netsend", upgrade_netsend_file);
}

int upgrade_netsend_file(const kb_list *, const char *name, std::size_t,
                         void *user) noexcept {
  const target &where = *static_cast<const target *>(user);
  CharPtr folder(kb_strdup_printf("%s/%s", where.folder.c_str(), "netsend"));
  CharPtr path(kb_strdup_printf("%s/%s", folder.get(), name));
  bool changed = false;

  json_error_t error;
  JsonPtr stream(json_load_file(path.get(), 0, &error));
  if (!stream) {
    printf("<3> Failed loading netsend '%s': %s\n", path.get(), error.text);
    return 0;
  }
  if (!upgrade_profile(stream.get(), &changed))
    return 0;
  json_t *srtp = json_object_get(stream.get(), "SRTP");
  if (srtp != nullptr && !upgrade_srtp(srtp, &changed))
    return 0;
  if (changed &&
      !store_document(path.get(), stream.get(), where.account.c_str()))
    return 0;
  return 1;
}
