#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the preset "fuzz") into
# build-fuzz/ (or $BUILD_DIR-fuzz) and runs each for SECONDS (default 15)
# from its seed corpus; a crash, a leak or a sanitizer report fails. Inputs
# that the fuzzers find are kept in the build folder for the next run.
#
#   fuzz.sh [SECONDS]
set -euo pipefail
root=$(dirname "$(realpath "$0")")/..
build=${BUILD_DIR:-$root/build}-fuzz
seconds=${1:-15}
bash "$root/scripts/build-preset.sh" fuzz "$build" -DSONOREL_FUZZ_SECONDS="$seconds"
ctest --test-dir "$build" --output-on-failure -j 4 --timeout $((seconds * 3 + 60))
# The figures of each run, from the log of the passing tests.
awk '/^[0-9]+\/[0-9]+ Test: fuzz\./ { name = $3 }
     /^Done [0-9]+ runs in/ { print name ": " $2 " executions in " $5 " s" }' \
  "$build/Testing/Temporary/LastTest.log"
