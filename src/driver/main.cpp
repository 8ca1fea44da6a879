#include "driver/driver.hpp"

int main(int argc, char **argv) {
  const target device{"/etc/sonorel", "sonorel"};
  return run_upgrade(device, argc, argv);
}
