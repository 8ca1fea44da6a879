#include <csignal>

#include "driver/driver.hpp"
#include "driver/options.hpp"

#ifndef SONOREL_VERSION
#error "SONOREL_VERSION comes from the build (the CMake project version)"
#endif

int main(int argc, char **argv) {
  // First, before any file of the run is opened.
  if (!open_standard_descriptors())
    return 1;
  // A reader of the trail that went away must not decide the exit status:
  // writes then fail with EPIPE, and the run ends as its outcome says.
  (void)std::signal(SIGPIPE, SIG_IGN);
  target device{"/etc/sonorel", "sonorel", "/run/sonorel-upgrade.lock"};
  device.keep = keep_earlier::yes;
  device.release = SONOREL_VERSION;
  return run_command_line(device, argc, argv,
                          "sonorel-upgrade " SONOREL_VERSION "\n");
}
