#pragma once

#include <cstddef>

#include <jansson.h>

#include "util/kitbox.hpp"
#include "util/target.hpp"

// The user record of the network-send walk.
struct localplay_ctx {
  const target *where;
  json_t *document; // the first network-receive document, owned by the step
  bool changed;     // a converted stream document has been stored
};

// "alsa", "pipewire", "fake", "net", or "INVALID" for any other number.
const char *source_type_name(unsigned type);

// Converts loopback stream pairs into local-play sources: the paired source
// of the first network-receive document takes the stream's capture device
// as "AlsaDevice", and the stream is disabled.
bool upgrade_localplay_sources(const target &where);

// Walk callback over the network-send listing; `user` is a localplay_ctx.
int detect_localplay_source(const kb_list *list, const char *name,
                            std::size_t index, void *user) noexcept;
