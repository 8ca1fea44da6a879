#!/usr/bin/env bash
# Configures a preset of CMakePresets.json into FOLDER and builds it. When
# ccache is installed the compilers run through it: the flags map the
# source and build folders away (cmake/reproducible.cmake) and ccache takes
# paths relative to the source folder, so a fresh clone reuses what any
# other clone on this machine compiled from the same sources and flags.
#
#   build-preset.sh PRESET FOLDER [CMAKE_ARG...]
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
preset=$1 folder=$2
shift 2
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$root
fi
cmake --preset "$preset" -S "$root" -B "$folder" "${launcher[@]}" "$@"
cmake --build "$folder"
