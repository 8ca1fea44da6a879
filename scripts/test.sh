#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite: natively,
# then for the device (armhf) under emulation.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
ctest --test-dir "${BUILD_DIR:-$root/build}" --output-on-failure
bash "$root/scripts/test-armhf.sh"
