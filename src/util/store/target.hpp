// Where an upgrade works: the configuration folder, the account that owns
// the stored documents, the lock that keeps a second run waiting, and
// whether the run writes or only records what it would write. main()
// fills it with the device's fixed values and the options; tests point it at
// a temporary folder, the current user and a shorter wait.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

// The longest a run waits for the lock another run holds; the example unit's
// start timeout is longer.
inline constexpr std::chrono::milliseconds lock_wait_limit{5 * 60 * 1000};

// Whether a run makes its writes or records them (a dry run): the steps run
// the same either way; only the store and the move aside tell them apart.
enum class run_writes { made, recorded };

// What a dry run prints of a document it would store: its line, or its line
// and the change as a unified diff.
enum class run_diff { none, unified };

// Whether an upgrade keeps what it replaces, for a fallback to the earlier
// release: in "<folder>.earlier" (see kept_set.hpp).
enum class keep_earlier { no, yes };

struct target {
  std::string folder;  // "/etc/sonorel" on the device
  std::string account; // "sonorel" on the device
  // A file only root may open, in a folder only root may write:
  // "/run/sonorel-upgrade.lock" on the device. Another account that could
  // open it could hold the lock and keep every run waiting.
  std::string lock;
  std::chrono::milliseconds lock_wait = lock_wait_limit;
  run_writes writes = run_writes::made;
  run_diff diff = run_diff::none;
  // Empty: "/". Otherwise the folder that stands for "/" (an image, another
  // slot): `folder` lies below it, every absolute link in the tree leads
  // below it, and `account` is looked up in its etc/passwd.
  std::string root{};
  keep_earlier keep = keep_earlier::no; // yes on the device
  std::string release{}; // the tool's, recorded with what it keeps
};

// `where.folder` as the device names it, without the root in front: what
// the guard joins to its prefixes.
inline std::string_view folder_on_device(const target &where) {
  std::string_view folder = where.folder;
  if (where.root.size() > 1 && folder.starts_with(where.root))
    folder.remove_prefix(where.root.size());
  return folder;
}
