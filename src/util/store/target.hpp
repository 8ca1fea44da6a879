// Where an upgrade works: the configuration folder and the account that owns
// the stored documents. main() fills it with the device's fixed values; tests
// point it at a temporary folder and the current user.
#pragma once

#include <string>

struct target {
  std::string folder;  // "/etc/sonorel" on the device
  std::string account; // "sonorel" on the device
};
