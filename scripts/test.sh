#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite: the fuzz
# targets for a bounded time, the suite under AddressSanitizer +
# UndefinedBehaviorSanitizer, the release build's suite (with the end-to-end
# cases under valgrind as well), then the suite for the device (armhf) under
# emulation.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

bash "$root/scripts/fuzz.sh"
sanitized=${BUILD_DIR:-$root/build}-sanitize
BUILD_DIR=$sanitized bash "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Debug \
  -DSONOREL_SANITIZE=ON
ctest --test-dir "$sanitized" --output-on-failure -j "$(nproc)"

ctest --test-dir "${BUILD_DIR:-$root/build}" --output-on-failure
bash "$root/scripts/test-armhf.sh"
