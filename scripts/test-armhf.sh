#!/usr/bin/env bash
# Builds the tool and its tests for the device (32-bit ARM hard-float) with
# Debian's cross toolchain and runs the whole suite under qemu-arm, including
# the device artifact's checks. Installs what it needs (run as root).
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
build=${ARMHF_BUILD_DIR:-$root/build-armhf}
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
apt-get update
apt-get install -y --no-install-recommends \
  crossbuild-essential-armhf libjansson-dev:armhf libgtest-dev:armhf \
  libc6:armhf libstdc++6:armhf \
  qemu-user pkg-config cmake ninja-build dpkg-dev \
  file lintian devscripts systemd
cmake --preset armhf -S "$root" -B "$build"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
