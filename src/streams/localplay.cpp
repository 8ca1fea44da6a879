#include "streams/localplay.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/document.hpp"
#include "util/owned.hpp"

const char *source_type_name(unsigned type) {
  static const char *const names[] = {"alsa", "pipewire", "fake", "net"};
  return type < sizeof names / sizeof names[0] ? names[type] : "INVALID";
}

namespace {

bool is_loopback_address(const char *address) {
  return address != nullptr && (std::strcmp(address, "localhost") == 0 ||
                                std::strcmp(address, "127.0.0.1") == 0);
}

// A stream whose only destination is the device itself.
bool is_loopback_stream(const json_t *stream) {
  const json_t *sinks = json_object_get(stream, "Sinks");
  if (sinks == nullptr || json_array_size(sinks) != 1)
    return false;
  const char *address = nullptr;
  if (json_unpack(json_array_get(sinks, 0), "{s:s}", "Address", &address) != 0)
    return false;
  return is_loopback_address(address);
}

bool has_alsa_source(const json_t *source) {
  const char *type = json_string_value(json_object_get(source, "Type"));
  return type != nullptr && std::strcmp(type, source_type_name(0)) == 0;
}

// Moves the stream's capture device and action flag over to the receive
// source and disables the stream; stores the stream only when the device
// had to be copied.
bool convert_pair(localplay_ctx *ctx, const char *path, json_t *stream,
                  json_t *receive_source) {
  json_t *source = json_object_get(stream, "Source");
  if (!has_alsa_source(source))
    return true;
  json_t *device = json_object_get(source, "Device");
  bool modified = false;
  if (!json_equal(json_object_get(receive_source, "AlsaDevice"), device)) {
    // Fails when the stream names no device; the stream is still disabled.
    (void)json_object_set(receive_source, "AlsaDevice", device);
    modified = true;
  }
  if (json_is_true(json_object_get(stream, "Enabled")))
    (void)json_object_set_new(stream, "Enabled", json_false());
  if (json_t *action = json_object_get(stream, "EnabledByAction"))
    (void)json_object_set(receive_source, "EnabledByAction", action);
  if (!modified)
    return true;
  if (!store_document(path, stream, ctx->where->account.c_str()))
    return false;
  ctx->changed = true;
  return true;
}

} // namespace

int detect_localplay_source(const kb_list *, const char *name, std::size_t,
                            void *user) noexcept {
  auto *ctx = static_cast<localplay_ctx *>(user);
  CharPtr id(kb_str_extract(name, "", ".json"));
  CharPtr path(kb_strdup_printf("%s/%s/%s", ctx->where->folder.c_str(),
                                "netsend", name));
  json_error_t error;
  JsonPtr stream(json_load_file(path.get(), 0, &error));
  if (!stream) {
    printf("<3> Failed loading netsend '%s': %s\n", path.get(), error.text);
    return 0;
  }
  if (json_object_get(stream.get(), "Source") == nullptr) {
    printf("<3> Failed unpacking %s in '%s'\n", "Source", path.get());
    return 0;
  }
  json_t *receive_source =
      json_object_get(json_object_get(ctx->document, "Sources"), id.get());
  if (receive_source == nullptr)
    return 1;
  if (!is_loopback_stream(stream.get())) {
    // Reaches the disk only if another pair's conversion stores the document.
    (void)json_object_del(receive_source, "AlsaDevice");
    return 1;
  }
  return convert_pair(ctx, path.get(), stream.get(), receive_source) ? 1 : 0;
}

bool upgrade_localplay_sources(const target &where) {
  CharPtr receive_folder(
      kb_strdup_printf("%s/%s", where.folder.c_str(), "netrecv"));
  kb_list *raw = nullptr;
  if (!kb_get_files_in_folder(receive_folder.get(), ".json", &raw)) {
    if (errno == ENOENT)
      return true;
    printf("<3> Failed to open folder %s: %s\n", receive_folder.get(),
           strerror(errno));
    return false;
  }
  ListPtr receive_list(raw);
  const char *first = nullptr;
  (void)kb_list_get(receive_list.get(), 0, &first);
  if (first == nullptr)
    return true; // nothing to pair with

  CharPtr path(kb_strdup_printf("%s/%s", receive_folder.get(), first));
  json_error_t error;
  JsonPtr document(json_load_file(path.get(), 0, &error));
  if (!document) {
    printf("<3> Failed loading netrecv '%s': %s\n\n", path.get(), error.text);
    return false;
  }

  CharPtr send_folder(
      kb_strdup_printf("%s/%s", where.folder.c_str(), "netsend"));
  raw = nullptr;
  if (!kb_get_files_in_folder(send_folder.get(), ".json", &raw) &&
      errno != ENOENT) {
    printf("<3> Failed to open folder %s: %s\n", send_folder.get(),
           strerror(errno));
    return false;
  }
  ListPtr send_list(raw); // null when the folder is missing: the walk is empty

  localplay_ctx ctx{&where, document.get(), false};
  if (!kb_list_for_each(send_list.get(), detect_localplay_source, &ctx)) {
    puts("<3> Failed to iterate and detect all localplay only sources");
    return false;
  }
  if (!ctx.changed)
    return true;
  return store_document(path.get(), document.get(), where.account.c_str());
}
