// The command line: options first, then the two prefixes (none with
// --restore or --drop-kept). "--" ends the
// options, so that a prefix may start with "-"; any other argument that
// starts with "-" before it is an option, and one the tool does not know is
// refused before anything is read or written.
#pragma once

#include <string>

#include "util/store/target.hpp"

struct run_options {
  enum class action { upgrade, restore, drop_kept, help, version, refused };
  action what = action::upgrade;
  bool dry_run = false; // --dry-run, -n; also --diff
  bool diff = false;    // --diff
  std::string root;     // --root DIR, --root=DIR; empty: "/"
  // The prefixes, when there are two; fewer is the run's own failure.
  int prefixes = 0;
  const char *old_prefix = nullptr;
  const char *new_prefix = nullptr;
};

// Parses `argv`. -h, --help and --version win wherever they stand among the
// options; --restore and --drop-kept are refused with a prefix, and
// together. Prints the line of a refused
// command line (action::refused), which names the argument and points to
// --help; prints nothing otherwise.
run_options parse_options(int argc, const char *const *argv);

// The text --help prints.
extern const char usage_text[];

// The whole command line over the device's `device`: prints --help or
// `version_line` for --version, refuses what parse_options refuses, and
// otherwise runs the upgrade, --restore or --drop-kept, as the options say.
// Returns the exit status.
int run_command_line(target device, int argc, const char *const *argv,
                     const char *version_line);
