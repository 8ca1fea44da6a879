#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  g++ cmake ninja-build pkg-config libjansson-dev libgtest-dev \
  diffutils util-linux coreutils findutils mount e2fsprogs \
  clang libclang-rt-14-dev valgrind clang-format \
  dpkg-dev file lintian devscripts systemd man-db libjansson-doc \
  fuse3 libfuse3-dev
