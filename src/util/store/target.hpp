// Where an upgrade works: the configuration folder, the account that owns
// the stored documents and the lock that keeps a second run waiting. main()
// fills it with the device's fixed values; tests point it at a temporary
// folder, the current user and a shorter wait.
#pragma once

#include <chrono>
#include <string>

// The longest a run waits for the lock another run holds; the example unit's
// start timeout is longer.
inline constexpr std::chrono::milliseconds lock_wait_limit{5 * 60 * 1000};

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
  keep_earlier keep = keep_earlier::no; // yes on the device
  std::string release{}; // the tool's, recorded with what it keeps
};
