#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <jansson.h>

#include "util/kb/owned.hpp"
#include "util/store/config_tree.hpp"

// What the local-play step needs of one network-send stream, noted while the
// network-send step has the stream in memory. The stream itself is not
// kept: a conversion loads it again.
struct stream_pairing {
  enum kind_t {
    no_source,    // no "Source": the local-play step fails on it
    not_loopback, // its receive partner loses a leftover "AlsaDevice"
    loopback,     // loops back, but not from an ALSA capture device
    loopback_alsa // may be converted: the members below are set
  };
  std::string name;
  kind_t kind;
  // As a later load of the stream gives them: in the stored form if the
  // network-send step stored the stream, else as loaded.
  JsonPtr device; // "Source"."Device" (null: none)
  JsonPtr action; // "EnabledByAction" (null: none)
  // The place the network-send step kept in the group for its store of a
  // convertible stream (SIZE_MAX: it stored nothing): a conversion
  // replaces what it holds, so the stream is renamed once.
  std::size_t slot = SIZE_MAX;
};

// The network-send and network-receive steps' hand-over to the local-play
// step; only what pairing needs is kept, so memory stays bounded by the
// first receive document and a few values per stream.
struct localplay_inputs {
  std::vector<stream_pairing> streams; // in walk order
  // The first network-receive document: in the stored form if its step
  // stored it, else as loaded.
  JsonPtr receive;
  std::string receive_name;
};

// The local-play step's state while it goes through the streams.
struct localplay_ctx {
  config_tree *tree;
  json_t *document; // the receive document, owned by the inputs
  bool changed;     // a converted stream document has been staged
};

// "alsa", "pipewire", "fake", "net", or "INVALID" for any other number.
const char *source_type_name(unsigned type);

// How `stream` may pair with a receive source.
stream_pairing::kind_t pairing_kind(const json_t *stream);

// Notes what pairing needs of the stream `name` of kind `kind`, whose store,
// if any, kept the place `slot`. False only when out of memory.
bool note_stream(localplay_inputs *inputs, const char *name,
                 stream_pairing::kind_t kind, json_t *stream, std::size_t slot);

// Converts loopback stream pairs into local-play sources: the paired source
// of the first network-receive document takes the stream's capture device as
// "AlsaDevice", and the stream is disabled. A converted stream is loaded
// again and written in the place the network-send step kept for it (or
// staged now if that step stored nothing, or the place was committed
// early); then a fence, then the receive document: the streams are
// durable before the document is renamed, so that a power cut between the
// two leaves a state a later run completes. When the step fails, the
// receive document is not staged, and an unconverted stream's place holds
// what the network-send step made of it.
bool upgrade_localplay_sources(config_tree *tree, localplay_inputs *inputs);

// The step's own line, also the end of the trail of a failed commit of a
// stream it converted.
void print_localplay_failure();

// One stream of the walk; false after printing why the step must stop.
bool detect_localplay_source(localplay_ctx *ctx,
                             const stream_pairing &stream) noexcept;
