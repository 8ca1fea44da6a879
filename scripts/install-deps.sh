#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root), ccache
# for the builds too (scripts/build-preset.sh), and the two update clients
# the hooks of examples/ are tested with (tests/clients: rauc with dbus for
# its service, squashfs-tools and openssl for its bundles; swupdate, cpio). When every package is
# installed already, apt is not asked at all.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
host_packages="g++ cmake ninja-build pkg-config libjansson-dev libgtest-dev
  diffutils util-linux coreutils findutils mount e2fsprogs
  clang libclang-rt-14-dev valgrind clang-format
  dpkg-dev file lintian devscripts systemd man-db libjansson-doc
  fuse3 libfuse3-dev ccache strace
  rauc swupdate dbus squashfs-tools openssl cpio"
# The device (armhf): the cross toolchain and the target's libraries for
# the armhf builds, qemu-user for their tests on this machine, and the
# emulated ARM machine of scripts/test-vm.sh (its own userland comes from
# mmdebstrap, so nothing armhf is installed here for it).
device_packages="crossbuild-essential-armhf libjansson-dev:armhf libgtest-dev:armhf
  libc6:armhf libstdc++6:armhf qemu-user
  qemu-system-arm mmdebstrap cpio"

# shellcheck disable=SC2086 # one word each
installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}\n' "$@" 2>/dev/null | grep -cx installed)" = $# ]
}
if dpkg --print-foreign-architectures | grep -qx armhf &&
  installed $host_packages $device_packages; then
  echo "install-deps: every package is installed"
  exit 0
fi

apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $host_packages
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
  apt-get update
fi
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $device_packages
