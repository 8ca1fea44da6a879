#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite: the fuzz
# targets for a bounded time, the suite under AddressSanitizer +
# UndefinedBehaviorSanitizer, the release build's suite (with the end-to-end
# cases under valgrind as well), then the suite for the device (armhf) under
# qemu-user, and on the device's own kernel in an emulated ARM machine
# (scripts/test-vm.sh). Each build is a preset of CMakePresets.json, where
# warnings are errors.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/install-deps.sh"
export SONOREL_DEPS_INSTALLED=1

# PRESET FOLDER
configure_and_build() {
  cmake --preset "$1" -S "$root" -B "$2"
  cmake --build "$2"
}
configure_and_build native "$build"

bash "$root/scripts/fuzz.sh"
configure_and_build sanitize "$build-sanitize"
ctest --test-dir "$build-sanitize" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"

ctest --test-dir "$build" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
bash "$root/scripts/test-armhf.sh"
bash "$root/scripts/test-vm.sh"
