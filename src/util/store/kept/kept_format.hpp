// The kept set's form on disk, spelled once: where it lives, what it holds
// and what its record says. kept_set.hpp writes it, kept_read.hpp reads and
// drops it.
//
//   "<folder>.earlier"   the set, a folder of root's, mode 0700, beside the
//                        configuration folder (in the folder only root writes)
//   "upgrade"            its record: {"Release", "OldPrefix", "NewPrefix"}
//   "conf.json"          a document of the configuration folder itself
//   "netsend/NAME"       a document of a stream folder, in a folder of the
//   "netrecv/NAME"       same name (mode 0700), under its own name
//   ".<set>.dropped"     a set on its way out (renamed away, then removed)
#pragma once

#include <string>

namespace kept_format {

inline constexpr char set_suffix[] = ".earlier";
inline constexpr char record_name[] = "upgrade";
inline constexpr const char *stream_tags[] = {"netsend", "netrecv"};
// The documents the set keeps: what the steps store.
inline constexpr char document_suffix[] = ".json";
// A record is small; anything larger is not one.
inline constexpr long record_limit = 65536;

// The set's name beside the configuration folder `folder_name`.
inline std::string set_name(const std::string &folder_name) {
  return folder_name + set_suffix;
}
// Where a drop puts the set `set_name` before removing it.
inline std::string dropped_name(const std::string &set_name) {
  return "." + set_name + ".dropped";
}

} // namespace kept_format

// Which release made a set, and the prefixes its first run was given (for
// the record only: the set belongs to the release).
struct upgrade_id {
  std::string release; // of the tool that ran the upgrade
  std::string old_prefix;
  std::string new_prefix;
};
