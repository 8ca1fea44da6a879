#!/usr/bin/env bash
# Runs a ctest selection over planted faults: each patch of PATCHES is
# applied in a scratch clone of this repository's committed HEAD, built,
# tested, and reverted before the next. Prints one line per patch:
#
#   ID caught FIRST_FAILING_TEST      the selection failed
#   ID survived -                     the selection passed
#   ID not-applied -                  git apply refused the patch
#   ID no-build -                     the mutant did not compile
#   ID timeout -                      build and tests outran PATCH_TIMEOUT
#
#   run-mutants.sh PATCHES CTEST_ARG...
#   e.g. run-mutants.sh /tmp/mutants -L '^(unit|e2e|lint)$'
#
# ID is the patch's name without ".patch". PATCH_TIMEOUT (seconds, default
# 900) bounds each patch, BUILD_JOBS (4) and TEST_JOBS (2) the load, WORK the
# scratch folder (a new one in /tmp by default, removed at the end unless
# given); each patch's build and test output stays in WORK/logs/ID.
set -euo pipefail
patches=$(realpath "$1")
shift
[ $# -gt 0 ] || { echo "usage: run-mutants.sh PATCHES CTEST_ARG..." >&2; exit 2; }
repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
limit=${PATCH_TIMEOUT:-900} build_jobs=${BUILD_JOBS:-4} test_jobs=${TEST_JOBS:-2}
if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/run-mutants.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
clone=$work/clone logs=$work/logs
mkdir -p "$logs"
if [ ! -d "$clone/.git" ]; then
  git clone -q "$repo" "$clone"
fi
# A clean build first: a mutant's rebuild is then a few objects.
if ! (cd "$clone" && cmake --preset native >"$logs/base.log" 2>&1 &&
      cmake --build build -j "$build_jobs" >>"$logs/base.log" 2>&1); then
  echo "the unmodified tree does not build: $logs/base.log" >&2
  exit 1
fi

revert() { git -C "$clone" reset -q --hard && git -C "$clone" clean -qfd; }

# The first test ctest's summary lists as failed, or "-".
first_failed() {
  sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9][0-9]* - \([^ ]*\) .*/\1/p' "$1" |
    head -n 1 | grep . || echo -
}

for patch in "$patches"/*.patch; do
  id=$(basename "$patch" .patch)
  log=$logs/$id.log
  revert
  if ! git -C "$clone" apply "$patch" >"$log" 2>&1; then
    echo "$id not-applied -"
    continue
  fi
  set +e
  timeout --kill-after=20 "$limit" bash -c '
    cd "$1" && shift
    cmake --build build -j "$1" >>"$2" 2>&1 || exit 100
    shift 2
    ctest --test-dir build --output-on-failure "$@"' \
    _ "$clone" "$build_jobs" "$log" -j "$test_jobs" "$@" >>"$log" 2>&1
  status=$?
  set -e
  case $status in
    0) echo "$id survived -" ;;
    100) echo "$id no-build -" ;;
    124 | 137) echo "$id timeout -" ;;
    *) echo "$id caught $(first_failed "$log")" ;;
  esac
  revert
done
# Leave the clone's build as the unmodified tree's.
cmake --build "$clone/build" -j "$build_jobs" >/dev/null 2>&1 || true
