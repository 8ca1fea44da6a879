#!/usr/bin/env bash
# Configures and builds the tool and its tests into build/ (or $BUILD_DIR);
# further arguments go to cmake's configure step.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build"
