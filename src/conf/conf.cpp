#include "conf/conf.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include "util/kb/fd.hpp"
#include "util/kb/owned.hpp"
#include "util/kb/text.hpp"
#include "util/store/document.hpp"
#include "util/store/say.hpp"

namespace {

const char monolith_key[] = "HOLVAAudio";

bool add_omit_mac_src_id(json_t *entries) {
  const char *name;
  json_t *entry;
  json_object_foreach(entries, name, entry) {
    if (json_object_get(entry, "OmitMacSrcId") != nullptr)
      continue;
    if (json_object_set_new(entry, "OmitMacSrcId", json_false()) != 0) {
      say("<3> Failed to insert OmitMacSrcId");
      return false;
    }
  }
  return true;
}

// The id is moved up by one, so INT32_MAX has no successor either.
bool read_loopback_id(json_t *entry, int32_t *id) {
  json_error_t error;
  json_int_t value = 0;
  if (json_unpack_ex(entry, &error, 0, "{s:I}", "LoopbackId", &value) != 0) {
    sayf("<3> Failed unpacking registered id: %s\n", error.text);
    return false;
  }
  if (value < INT32_MIN || value >= INT32_MAX) {
    say("<3> Failed unpacking registered id: LoopbackId out of range");
    return false;
  }
  *id = static_cast<int32_t>(value);
  return true;
}

bool insert_monolith_source(json_t *entries) {
  const char *name;
  json_t *entry;
  json_object_foreach(entries, name, entry) {
    int32_t id;
    if (!read_loopback_id(entry, &id))
      return false;
    (void)json_object_set_new(entry, "LoopbackId", json_integer(id + 1));
  }
  json_t *monolith = json_pack("{s:i, s:s, s:b}", "LoopbackId", 0, "User",
                               "streamer", "OmitMacSrcId", 0);
  if (monolith == nullptr ||
      json_object_set_new(entries, monolith_key, monolith) != 0) {
    say("<3> Failed to insert monolith source");
    return false;
  }
  return true;
}

bool upgrade_registered(json_t *entries) {
  if (!add_omit_mac_src_id(entries))
    return false;
  if (json_object_get(entries, monolith_key) == nullptr)
    return insert_monolith_source(entries);
  return true;
}

} // namespace

bool upgrade_conf(config_tree *tree, bool *managed) {
  if (!tree->root)
    return true;
  CharPtr path(kb_path_for_message(tree->folder_shown.c_str(), "conf.json"));
  json_error_t error;
  JsonPtr document;
  bool missing = false;
  if (!load_document(&tree->leases, tree->root, "conf.json", path.get(),
                     &document, &error, &missing)) {
    if (missing)
      return true;
    sayf("<3> Failed loading file: %s\n", error.text);
    return false;
  }

  json_t *entries = nullptr;
  const char *manager = nullptr;
  if (json_unpack_ex(document.get(), &error, 0, "{s:o, s:{s:?s}}", "Registered",
                     &entries, "DeviceInfo", "Manager", &manager) != 0) {
    sayf("<3> Failed unpacking conf: %s\n", error.text);
    return false;
  }
  *managed = manager != nullptr;
  if (!*managed)
    return tree->writes->move_aside(tree);

  if (!upgrade_registered(entries))
    return false;
  (void)json_object_del(document.get(), "DefaultState");
  (void)json_object_del(document.get(), "Version");
  (void)json_object_del(document.get(), "Port");
  return store_document(tree, tree->root, "conf.json", path.get(),
                        document.get(), store_owner::conf);
}
