#include "streams/localplay.hpp"

#include <cstdio>
#include <cstring>
#include <new>

#include "util/kb/text.hpp"
#include "util/store/document.hpp"
#include "util/store/say.hpp"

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

// The stream in the form a conversion stores: disabled.
bool disable(json_t *stream) {
  return !json_is_true(json_object_get(stream, "Enabled")) ||
         json_object_set_new(stream, "Enabled", json_false()) == 0;
}

// Stores the stream disabled, loaded again as a later load would find it
// (the version its step staged, or the file), so that no stream is kept in
// memory from one step to the next.
bool store_converted(localplay_ctx *ctx, const stream_pairing &stream) {
  const held_folder &folder = ctx->tree->netsend;
  CharPtr path(kb_path_for_message(folder.path.c_str(), stream.name.c_str()));
  json_error_t error;
  JsonPtr document;
  if (!load_staged(ctx->tree, folder, stream.name.c_str(), path.get(),
                   stream.slot, &document, &error)) {
    sayf("<3> Failed loading netsend '%s': %s\n", path.get(), error.text);
    return false;
  }
  if (!disable(document.get())) {
    say("<3> Failed to dump JSON");
    return false;
  }
  // Kept: a stream no earlier step stored is read as loaded.
  CharPtr converted;
  json_error_t why;
  if (!dump_stored_form(document.get(), reals::kept, &converted, &why)) {
    print_dump_failure(path.get(), why.text);
    return false;
  }
  return stream.slot != SIZE_MAX && ctx->tree->group.holds(stream.slot)
             ? fill_text(ctx->tree, stream.slot, path.get(), converted.get())
             : store_text(ctx->tree, folder, stream.name.c_str(), path.get(),
                          converted.get(), store_owner::localplay_stream);
}

// Moves the stream's capture device and action flag over to the receive
// source; stores the stream, disabled, only when the device had to be
// copied.
bool convert_pair(localplay_ctx *ctx, const stream_pairing &stream,
                  json_t *receive_source) {
  bool modified = false;
  if (!json_equal(json_object_get(receive_source, "AlsaDevice"),
                  stream.device.get())) {
    // Fails when the stream names no device; the stream is still disabled.
    (void)json_object_set(receive_source, "AlsaDevice", stream.device.get());
    modified = true;
  }
  if (stream.action)
    (void)json_object_set(receive_source, "EnabledByAction",
                          stream.action.get());
  if (!modified)
    return true;
  if (!store_converted(ctx, stream))
    return false;
  ctx->changed = true;
  return true;
}

} // namespace

void print_localplay_failure() {
  say("<3> Failed to iterate and detect all localplay only sources");
}

stream_pairing::kind_t pairing_kind(const json_t *stream) {
  const json_t *source = json_object_get(stream, "Source");
  if (source == nullptr)
    return stream_pairing::no_source;
  if (!is_loopback_stream(stream))
    return stream_pairing::not_loopback;
  return has_alsa_source(source) ? stream_pairing::loopback_alsa
                                 : stream_pairing::loopback;
}

bool note_stream(localplay_inputs *inputs, const char *name,
                 stream_pairing::kind_t kind, json_t *stream,
                 std::size_t slot) {
  try {
    inputs->streams.push_back({name, kind, nullptr, nullptr, slot});
    if (kind != stream_pairing::loopback_alsa)
      return true;
    stream_pairing &noted = inputs->streams.back();
    if (json_t *device =
            json_object_get(json_object_get(stream, "Source"), "Device"))
      noted.device.reset(json_incref(device));
    if (json_t *action = json_object_get(stream, "EnabledByAction"))
      noted.action.reset(json_incref(action));
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool detect_localplay_source(localplay_ctx *ctx,
                             const stream_pairing &stream) noexcept {
  if (stream.kind == stream_pairing::no_source) {
    CharPtr path(kb_path_for_message(ctx->tree->netsend.path.c_str(),
                                     stream.name.c_str()));
    sayf("<3> Failed unpacking %s in '%s'\n", "Source", path.get());
    return false;
  }
  CharPtr id(kb_str_extract(stream.name.c_str(), "", ".json"));
  json_t *receive_source =
      json_object_get(json_object_get(ctx->document, "Sources"), id.get());
  if (receive_source == nullptr || stream.kind == stream_pairing::loopback)
    return true;
  if (stream.kind == stream_pairing::not_loopback) {
    // Reaches the disk only if another pair's conversion stores the document.
    (void)json_object_del(receive_source, "AlsaDevice");
    return true;
  }
  return convert_pair(ctx, stream, receive_source);
}

namespace {

bool detect_all(localplay_ctx *ctx, const localplay_inputs &inputs) {
  commit_group &group = ctx->tree->group;
  for (const stream_pairing &stream : inputs.streams) {
    // A temporary file that fails its check fails its document; the commit
    // that follows says which.
    if ((group.full() && !group.settle()) ||
        !detect_localplay_source(ctx, stream)) {
      print_localplay_failure();
      return false;
    }
  }
  return true;
}

} // namespace

bool upgrade_localplay_sources(config_tree *tree, localplay_inputs *inputs) {
  if (!inputs->receive)
    return true; // no receive folder, or nothing in it to pair with
  localplay_ctx ctx{tree, inputs->receive.get(), false};
  if (!detect_all(&ctx, *inputs))
    return false;
  if (!ctx.changed)
    return true;
  CharPtr path(kb_path_for_message(tree->netrecv.path.c_str(),
                                   inputs->receive_name.c_str()));
  // The converted streams are durable before this document replaces its
  // earlier self; the group has room for one fence and refuses a second.
  if (!tree->group.fence()) {
    sayf("<3> Failed to store %s\n", path.get());
    return false;
  }
  return store_document(tree, tree->netrecv, inputs->receive_name.c_str(),
                        path.get(), ctx.document,
                        store_owner::localplay_receive);
}
