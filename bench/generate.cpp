// Writes a seeded configuration tree in the earlier layout, as a device that
// has run the service for a while would hold it, and the list of documents
// that an upgrade must rewrite.
//
//   bench_generate [--registered M] [--seed S] [--pairs-only] [--padding B]
//                  STREAMS OUT WRITTEN STEPS
//
// --pairs-only makes every stream a loopback stream from an ALSA capture
// device with its receive partner, so that every one is converted;
// --padding B gives every stream a "Notes" string of B bytes.
//
// OUT/sonorel/ receives conf.json, STREAMS network-send documents and one
// network-receive document with STREAMS sources. WRITTEN receives the
// documents rewritten, one path relative to OUT/sonorel a line, sorted;
// STEPS receives "STEP PATH" lines, one per store in the order the upgrade
// steps make them (conf, netsend, netrecv, localplay), so that a document
// stored by two steps appears twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <jansson.h>

#include "util/kb/owned.hpp"

namespace {

// Own generator rather than the standard distributions, whose results
// differ between libraries: one seed, one tree, for a given build.
class Random {
public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // The state moves by a fixed odd step, so it runs through all 64-bit values before it repeats,
  // and a seed of 0 works like any other. The shifts and multiplications mix only the copy in z;
  // they rely on unsigned arithmetic wrapping.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to bound - 1, so bound must not be 0. The modulo favours small results slightly, which
  // does not matter for bounds this far below 2^64.
  unsigned below(unsigned bound) {
    return static_cast<unsigned>(next() % bound);
  }
  // below(100) gives 0 to 99, so a chance of 0 never holds and 100 always does. Either way one
  // number is drawn.
  bool percent(unsigned chance) { return below(100) < chance; }
  // The table's length comes from its type, so a table can grow without a change here; the same
  // seed then picks other entries.
  template <std::size_t N> const char *pick(const char *const (&items)[N]) {
    return items[below(N)];
  }

private:
  std::uint64_t state_;
};

// new_stream compares with these two names to predict a rewrite, so a name added here must be
// added there too, or WRITTEN and STEPS will miss documents.
const char *const earlier_profiles[] = {"default", "minimal"};
const char *const kept_profiles[] = {"normal", "ultra-low", "high",
                                     "low-latency", "broadcast"};
const char *const rooms[] = {"hall",  "studio-a", "studio-b", "foyer",
                             "booth", "stage",    "control",  "lobby"};
// new_channel_map wraps its index at 10, the number of labels here; keep the two in step.
const char *const channel_labels[] = {"L",  "R",  "C",  "LFE", "Ls",
                                      "Rs", "Lb", "Rb", "Lw",  "Rw"};
const char *const formats[] = {"S16_LE", "S24_LE", "S32_LE", "S24_3LE"};
const char *const codecs[] = {"L16", "L24", "opus", "AM824"};
const char *const tags[] = {"live",     "backup",   "monitor", "archive",
                            "talkback", "ambience", "program", "clean"};
// Indexed by a bool in new_srtp: the 128-bit suite must stay first and the 256-bit one second.
const char *const suites[] = {"AES_CM_128_HMAC_SHA1_80",
                              "AES_CM_256_HMAC_SHA1_80"};

// The length counts hex digits, not bytes: 60 digits make a key of 30 bytes.
std::string hex_key(Random &random, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string key(length, '0');
  for (char &digit : key)
    digit = digits[random.below(16)];
  return key;
}

// Patterns may take up to three unsigned values; printf ignores arguments that the pattern does
// not use. Text beyond 63 characters would be cut off without notice.
std::string format(const char *pattern, unsigned a, unsigned b = 0,
                   unsigned c = 0) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

std::string named(const char *pattern, const char *room, unsigned number) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, room, number);
  return text;
}

// Earlier profiles make about half the documents need a rewrite.
const char *pick_profile(Random &random) {
  return random.percent(45) ? random.pick(earlier_profiles)
                            : random.pick(kept_profiles);
}

// An SRTP object with a key of either suite; `untyped` leaves the type for
// the upgrade to derive.
JsonPtr new_srtp(Random &random, bool untyped) {
  // The key string holds master key and salt: 16 + 14 bytes make 60 hex digits, 32 + 14 bytes make
  // 92. Length and suite hang on this one flag, so the type left out of an untyped object can
  // still be told from the length.
  bool wide = random.percent(40);
  JsonPtr srtp(json_object());
  json_object_set_new(srtp.get(), "SRTPKey",
                      json_string(hex_key(random, wide ? 92 : 60).c_str()));
  if (!untyped)
    json_object_set_new(srtp.get(), "SRTPKeyType", json_string(suites[wide]));
  json_object_set_new(srtp.get(), "ReplayWindow", json_integer(64));
  json_object_set_new(srtp.get(), "KeyLifetime", json_integer(1073741824));
  return srtp;
}

// Gains run from 0 down to -5.5 in steps of 0.5: a draw of 11 gives -5.5. A draw of 0 gives a
// negative zero.
JsonPtr new_channel_map(Random &random, unsigned channels) {
  JsonPtr map(json_array());
  for (unsigned i = 0; i < channels; ++i)
    json_array_append_new(
        map.get(), json_pack("{s:i, s:s, s:f}", "Index", i, "Label",
                             channel_labels[i % 10], "Gain",
                             -0.5 * static_cast<double>(random.below(12))));
  return map;
}

// The type decides the shape of the address: a "hw:card,device" string for alsa, a node and port
// object for pipewire, an IP address for anything else.
JsonPtr new_source(Random &random, const char *type, unsigned number) {
  // 2 to 6 channels. The same value sets "Channels" and the length of the map, so the two agree.
  unsigned channels = 2 + random.below(5);
  JsonPtr source(json_object());
  json_object_set_new(source.get(), "Type", json_string(type));
  if (std::strcmp(type, "alsa") == 0)
    json_object_set_new(
        source.get(), "Device",
        json_string(
            format("hw:%u,%u", random.below(4), random.below(8)).c_str()));
  else if (std::strcmp(type, "pipewire") == 0)
    json_object_set_new(source.get(), "Device",
                        json_pack("{s:s, s:i}", "Node",
                                  format("capture.%u", number).c_str(), "Port",
                                  random.below(16)));
  else
    json_object_set_new(
        source.get(), "Address",
        json_string(format("10.%u.%u.20", random.below(250), random.below(250))
                        .c_str()));
  json_object_set_new(source.get(), "Channels", json_integer(channels));
  json_object_set_new(source.get(), "SampleRate",
                      json_integer(random.percent(80) ? 48000 : 96000));
  json_object_set_new(source.get(), "Format",
                      json_string(random.pick(formats)));
  json_object_set_new(source.get(), "ChannelMap",
                      new_channel_map(random, channels).release());
  return source;
}

// The draws are arguments of one call, and C++ does not fix the order in which those are
// evaluated. Another compiler may hand the numbers out differently, which is one reason why a seed
// promises the same tree just for a given build. Ports are even, from 5004 to 6002.
JsonPtr new_sink(Random &random, const char *address) {
  return JsonPtr(json_pack("{s:s, s:i, s:i, s:s, s:f}", "Address", address,
                           "Port", 5004 + 2 * random.below(500), "TTL",
                           1 + random.below(32), "Interface",
                           random.percent(70) ? "eth0" : "eth1", "PacketTime",
                           random.percent(50) ? 1.0 : 0.125));
}

JsonPtr new_sinks(Random &random, bool loopback) {
  JsonPtr sinks(json_array());
  if (loopback) {
    // json_array_append_new takes over the reference, so the pointer must let go of it with
    // release(); get() would leave two owners.
    json_array_append_new(
        sinks.get(),
        new_sink(random, random.percent(50) ? "127.0.0.1" : "localhost")
            .release());
    return sinks;
  }
  // One to three multicast groups, so a stream that is not loopback gets no local address here.
  unsigned count = 1 + random.below(3);
  for (unsigned i = 0; i < count; ++i) {
    std::string group = format("239.%u.%u.%u", 69 + random.below(2),
                               random.below(256), 1 + random.below(254));
    json_array_append_new(sinks.get(),
                          new_sink(random, group.c_str()).release());
  }
  return sinks;
}

// Tags are drawn with replacement, so a list of one to five may hold the same tag twice.
JsonPtr new_metadata(Random &random, unsigned number) {
  JsonPtr list(json_array());
  unsigned count = 1 + random.below(5);
  for (unsigned i = 0; i < count; ++i)
    json_array_append_new(list.get(), json_string(random.pick(tags)));
  // The formatted strings are temporaries that live until the end of this expression; json_pack
  // copies them before that. Days stop at 28, so that the date exists in every month.
  return JsonPtr(json_pack("{s:s, s:s, s:o, s:i}", "Owner",
                           format("operator-%u", random.below(40)).c_str(),
                           "Created",
                           format("2021-%02u-%02uT10:00:00Z",
                                  1 + random.below(12), 1 + random.below(28))
                               .c_str(),
                           "Tags", list.release(), "Revision", number % 17));
}

// Passed both ways between main and new_stream: main sets id and loopback before the call,
// new_stream sets alsa and rewritten, and main then reads them to fill the lists.
struct stream_plan {
  // Both the file name without ".json" and the key of the receive partner under "Sources".
  std::string id;
  bool loopback = false;
  bool alsa = false;
  // Covers the profile and the key type; the conversion of a pair is decided in main, once the
  // partner is known.
  bool rewritten = false;
};

// Each draw moves the generator on, so a draw added, dropped or moved here changes the rest of
// this document and all later ones for the same seed.
JsonPtr new_stream(Random &random, stream_plan &plan, unsigned number,
                   std::size_t padding) {
  static const char *const types[] = {"alsa", "pipewire", "net"};
  const char *type = plan.loopback ? "alsa" : random.pick(types);
  plan.alsa = std::strcmp(type, "alsa") == 0;
  const char *profile = pick_profile(random);
  JsonPtr stream(json_object());
  // The room is drawn anew, so the name may give another room than the id does.
  json_object_set_new(
      stream.get(), "Name",
      json_string(named("%s %u", random.pick(rooms), number).c_str()));
  json_object_set_new(stream.get(), "Description",
                      json_string("Captured feed distributed to the floor"));
  json_object_set_new(stream.get(), "Profile", json_string(profile));
  json_object_set_new(stream.get(), "Enabled",
                      json_boolean(random.percent(85)));
  if (random.percent(40))
    json_object_set_new(
        stream.get(), "EnabledByAction",
        json_pack("{s:s, s:i}", "Action", "gpio", "Input", random.below(8)));
  json_object_set_new(stream.get(), "Source",
                      new_source(random, type, number).release());
  json_object_set_new(stream.get(), "Codec",
                      json_pack("{s:s, s:f, s:i}", "Name", random.pick(codecs),
                                "FrameMs", random.percent(50) ? 1.0 : 0.333,
                                "Bitrate", 64 * (1 + random.below(24))));
  json_object_set_new(stream.get(), "Sinks",
                      new_sinks(random, plan.loopback).release());
  // Stays false without an SRTP object: with no key there is no type to derive.
  bool untyped = false;
  if (random.percent(50)) {
    untyped = random.percent(50);
    json_object_set_new(stream.get(), "SRTP",
                        new_srtp(random, untyped).release());
  }
  json_object_set_new(stream.get(), "Metadata",
                      new_metadata(random, number).release());
  // Takes no draw, so trees of different padding are otherwise the same for one seed.
  if (padding > 0)
    json_object_set_new(stream.get(), "Notes",
                        json_string(std::string(padding, 'n').c_str()));
  // Must match what the upgrade rewrites in a send document. About 59% of streams qualify: 45% by
  // profile, and a quarter of the other 55% by an SRTP object without a type.
  plan.rewritten = untyped || std::strcmp(profile, "default") == 0 ||
                   std::strcmp(profile, "minimal") == 0;
  return stream;
}

// Nothing is reported back about an old profile or a missing key type, since main lists the
// receive document in any case.
JsonPtr new_receive_source(Random &random, bool leftover_device) {
  JsonPtr source(json_object());
  json_object_set_new(source.get(), "Profile",
                      json_string(pick_profile(random)));
  if (random.percent(60))
    json_object_set_new(source.get(), "Enabled",
                        json_boolean(random.percent(80)));
  if (random.percent(50))
    json_object_set_new(source.get(), "ValidateSrcId", json_true());
  if (random.percent(30))
    json_object_set_new(source.get(), "SRTP",
                        new_srtp(random, random.percent(50)).release());
  // Drawn without regard to the partner's sinks; what ties a source to its stream is its key.
  json_object_set_new(source.get(), "Address",
                      json_string(format("239.%u.%u.%u", 69, random.below(256),
                                         1 + random.below(254))
                                      .c_str()));
  json_object_set_new(source.get(), "Port",
                      json_integer(5004 + 2 * random.below(500)));
  json_object_set_new(source.get(), "Latency",
                      json_real(0.5 * (1 + random.below(8))));
  json_object_set_new(source.get(), "Output",
                      json_pack("{s:s, s:i}", "Device", "default", "Channels",
                                1 + random.below(8)));
  if (leftover_device)
    json_object_set_new(source.get(), "AlsaDevice", json_string("hw:9,0"));
  return source;
}

// Fails on a folder that exists, so a new tree is not mixed with an old one. It makes one level,
// so OUT itself must be there already.
bool make_folder(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

bool dump(const json_t *document, const std::string &path) {
  if (json_dump_file(document, path.c_str(), JSON_INDENT(4)) != 0) {
    std::fprintf(stderr, "bench_generate: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// With 0 clients "Registered" is an empty object. The keys are numbered and so unique; from 1000
// on they just grow a digit.
JsonPtr new_conf(Random &random, unsigned registered) {
  JsonPtr entries(json_object());
  for (unsigned i = 0; i < registered; ++i) {
    JsonPtr entry(json_pack("{s:i, s:s}", "LoopbackId", i, "User",
                            format("client%u", i).c_str()));
    if (random.percent(30))
      json_object_set_new(entry.get(), "OmitMacSrcId",
                          json_boolean(random.percent(50)));
    json_object_set_new(entries.get(), format("client-%03u", i).c_str(),
                        entry.release());
  }
  return JsonPtr(json_pack("{s:{s:s, s:s, s:s}, s:o, s:s, s:i, s:i}",
                           "DeviceInfo", "Manager", "site-manager", "Name",
                           "Stage box", "Serial", "SB-0042", "Registered",
                           entries.release(), "DefaultState", "running",
                           "Version", 3, "Port", 4010));
}

// Takes either container: the set gives sorted lines without duplicates, the vector keeps the
// order of the stores and their repeats.
template <typename Lines>
bool write_lines(const Lines &lines, const char *path) {
  FILE *file = std::fopen(path, "w");
  if (file == nullptr) {
    std::perror(path);
    return false;
  }
  for (const std::string &line : lines)
    std::fprintf(file, "%s\n", line.c_str());
  // Buffered lines may reach the file only now, so a full disk can first show here.
  return std::fclose(file) == 0;
}

int usage() {
  std::fputs("usage: bench_generate [--registered M] [--seed S] [--pairs-only] "
             "[--padding B] STREAMS OUT WRITTEN STEPS\n",
             stderr);
  // Wrong usage exits with 2, a failure to write with 1.
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  unsigned registered = 24;
  std::uint64_t seed = 1;
  bool pairs_only = false;
  std::size_t padding = 0;
  int arg = 1;
  // Steps by an option and its value, and the bound makes sure that the value exists. An option as
  // the last word ends the loop and then fails the count of arguments below.
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    if (std::strcmp(argv[arg], "--pairs-only") == 0) {
      pairs_only = true;
      // This option has no value, so half of the loop's step is taken back: from 1 to 0, then to
      // 2.
      --arg;
    } else if (std::strcmp(argv[arg], "--padding") == 0)
      padding = std::strtoull(argv[arg + 1], nullptr, 10);
    else if (std::strcmp(argv[arg], "--registered") == 0)
      registered =
          static_cast<unsigned>(std::strtoul(argv[arg + 1], nullptr, 10));
    else if (std::strcmp(argv[arg], "--seed") == 0)
      seed = std::strtoull(argv[arg + 1], nullptr, 10);
    else
      return usage();
  }
  if (argc - arg != 4)
    return usage();
  // 0 streams still give a tree: conf.json and a receive document without sources.
  unsigned streams =
      static_cast<unsigned>(std::strtoul(argv[arg], nullptr, 10));
  std::string root = std::string(argv[arg + 1]) + "/sonorel";
  Random random(seed);

  if (!make_folder(root) || !make_folder(root + "/netsend") ||
      !make_folder(root + "/netrecv"))
    return 1;
  // Managed, so conf.json is always stored; the receive document is
  // stored for its obsolete "Sink" and again for the converted pairs.
  std::set<std::string> written{"conf.json", "netrecv/sources.json"};
  // Kept apart because the loop goes stream by stream, while the upgrade finishes one step for all
  // streams before the next.
  std::vector<std::string> send_stores, pair_stores;
  // Drawn before the streams from the same generator, so another --registered changes the streams
  // too.
  JsonPtr conf(new_conf(random, registered));
  if (!dump(conf.get(), root + "/conf.json"))
    return 1;

  JsonPtr sources(json_object());
  std::vector<stream_plan> plans(streams);
  for (unsigned i = 0; i < streams; ++i) {
    stream_plan &plan = plans[i];
    // The number makes the id unique even when rooms repeat, as in hall-00007, so no file or
    // source replaces another.
    plan.id = named("%s-%05u", random.pick(rooms), i);
    // With --pairs-only the draw is skipped, so such a tree shares no streams with the mixed tree
    // of the same seed by design of the sequence.
    plan.loopback = pairs_only || random.percent(10);
    JsonPtr stream(new_stream(random, plan, i, padding));
    if (!dump(stream.get(), root + "/netsend/" + plan.id + ".json"))
      return 1;
    // Loopback streams nearly always have their receive partner.
    bool paired = pairs_only || random.percent(plan.loopback ? 90 : 65);
    if (paired) {
      bool leftover = !plan.loopback && random.percent(5);
      json_object_set_new(sources.get(), plan.id.c_str(),
                          new_receive_source(random, leftover).release());
    }
    std::string relative = "netsend/" + plan.id + ".json";
    if (plan.rewritten)
      send_stores.push_back("netsend " + relative);
    // new_stream makes each loopback stream an alsa one, so the partner is what decides here.
    if (paired && plan.loopback && plan.alsa)
      pair_stores.push_back("localplay " + relative);
    // A stream both rewritten and converted enters this set once but has a "netsend" and a
    // "localplay" line in STEPS.
    if (plan.rewritten || (paired && plan.loopback && plan.alsa))
      written.insert(relative);
  }
  // Tops the sources up to one per stream: 100 streams with 67 partners get 33 remote ones. No
  // room is called "remote", so these keys cannot meet a stream's id.
  for (unsigned i = 0; json_object_size(sources.get()) < streams; ++i)
    json_object_set_new(sources.get(), format("remote-%05u", i).c_str(),
                        new_receive_source(random, false).release());

  // Takes over the sources, which are empty from here on, so all of them must have been added
  // before.
  JsonPtr receive(json_pack("{s:o, s:{s:s, s:i}}", "Sources", sources.release(),
                            "Sink", "Device", "default", "Channels", 2));
  if (!dump(receive.get(), root + "/netrecv/sources.json"))
    return 1;
  std::vector<std::string> stores{"conf conf.json"};
  stores.insert(stores.end(), send_stores.begin(), send_stores.end());
  stores.push_back("netrecv netrecv/sources.json");
  stores.insert(stores.end(), pair_stores.begin(), pair_stores.end());
  // The conversion stores the receive document once, after its streams, however many pairs there
  // are. Two rewritten streams and one pair make six lines: conf, two netsend, netrecv and two
  // localplay.
  if (!pair_stores.empty())
    stores.push_back("localplay netrecv/sources.json");
  return write_lines(written, argv[arg + 2]) &&
                 write_lines(stores, argv[arg + 3])
             ? 0
             : 1;
}
