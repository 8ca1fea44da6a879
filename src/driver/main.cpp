#include <csignal>
#include <cstring>

#include "driver/driver.hpp"
#include "driver/restore.hpp"
#include "util/store/say.hpp"

#ifndef SONOREL_VERSION
#error "SONOREL_VERSION comes from the build (the CMake project version)"
#endif

namespace {

const char usage[] =
    "Usage: sonorel-upgrade OLD_PREFIX NEW_PREFIX\n"
    "       sonorel-upgrade --restore\n"
    "       sonorel-upgrade -h | --help | --version\n"
    "\n"
    "Upgrades the sonorel configuration in /etc/sonorel to the current "
    "layout.\n"
    "Refuses when OLD_PREFIX/etc/sonorel exists and NEW_PREFIX/etc/sonorel "
    "does not.\n"
    "An upgrade keeps the documents it replaces in /etc/sonorel.earlier;\n"
    "--restore puts them back (after a fallback to the earlier release).\n"
    "Exit status 0 on success; 1 on failure, with lines starting with "
    "\"<3> \"\n"
    "on standard output.\n";

// Nothing else to report to: a failed write of the text is the exit status.
int print(const char *text) {
  say_text(text);
  return say_flush() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  // First, before any file of the run is opened.
  if (!open_standard_descriptors())
    return 1;
  // A reader of the trail that went away must not decide the exit status:
  // writes then fail with EPIPE, and the run ends as its outcome says.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // Only alone: with two arguments or more they are prefixes, as always.
  if (argc == 2 &&
      (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    return print(usage);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    return print("sonorel-upgrade " SONOREL_VERSION "\n");
  target device{"/etc/sonorel", "sonorel", "/run/sonorel-upgrade.lock"};
  device.keep = keep_earlier::yes;
  device.release = SONOREL_VERSION;
  if (argc == 2 && std::strcmp(argv[1], "--restore") == 0)
    return run_restore(device);
  return run_upgrade(device, argc, argv);
}
