#!/usr/bin/env bash
# Builds the tool and its tests for the device (32-bit ARM hard-float) with
# Debian's cross toolchain and runs the whole suite under qemu-arm, including
# the device artifact's checks. Installs what it needs (run as root;
# scripts/install-deps.sh, skipped when SONOREL_DEPS_INSTALLED is set).
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
build=${ARMHF_BUILD_DIR:-$root/build-armhf}
[ -n "${SONOREL_DEPS_INSTALLED:-}" ] || bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build-preset.sh" armhf "$build"
ctest --test-dir "$build" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
