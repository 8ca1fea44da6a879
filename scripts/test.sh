#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite: the fuzz
# targets for a bounded time, the suite under AddressSanitizer +
# UndefinedBehaviorSanitizer, the release build's suite (with the end-to-end
# cases under valgrind as well), the suite for the device (armhf) under
# qemu-user, and on the device's own kernel in an emulated ARM machine
# (scripts/test-vm.sh). Each build is a preset of CMakePresets.json, where
# warnings are errors.
#
# The emulated machine is the longest stage: it starts first, and the
# others run beside it on the cores it leaves, in two lanes (the sanitizer
# build and suite; the release build and suite, fuzz, armhf). Each stage's output
# goes to its log in build-logs/ (or $BUILD_DIR-logs); the run ends with a
# table of the stages (tests passed, failed and skipped, seconds, log) and
# the output of the failed ones.
#
#   CTEST_PARALLEL_LEVEL  ctest's -j for the stages beside the machine
#                         (default: the cores the machine leaves, at least 2)
#   VM_CPUS, VM_GROUPS    see scripts/test-vm.sh
#   SONOREL_TEST_BUDGET   seconds the whole run should take (default 720)
set -euo pipefail
# Twelve minutes from a fresh clone on the 15-core development machine
# (doc/testing.md, the ladder). A run over it says so loudly and still
# passes: the budget is a warning that the suite has grown, not a check.
budget=${SONOREL_TEST_BUDGET:-720}
[[ $budget =~ ^[0-9]+$ ]] || {
  echo "SONOREL_TEST_BUDGET is a number of seconds, not \"$budget\""
  exit 2
}
root=$(realpath "$(dirname "$0")/..")
build=${BUILD_DIR:-$root/build}
logs=$build-logs
vm_results=${ARMHF_VM_BUILD_DIR:-$root/build-armhf-vm}/vm-results
rm -f "$vm_results/counts"
rm -rf "$logs"
mkdir -p "$logs"
started=$(date +%s)

# STAGE COMMAND...: runs COMMAND with its output in STAGE's log and leaves
# its status and seconds beside it.
stage() {
  local name=$1 begun status=0
  shift
  begun=$(date +%s)
  echo "== $name: started (log $logs/$name.log)"
  "$@" >"$logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status"
  echo $(($(date +%s) - begun)) >"$logs/$name.seconds"
  if [ "$status" = 0 ]; then
    echo "== $name: passed in $(cat "$logs/$name.seconds") s"
  else
    echo "== $name: FAILED (status $status) in $(cat "$logs/$name.seconds") s"
  fi
  return "$status"
}

stage deps bash "$root/scripts/install-deps.sh" || {
  cat "$logs/deps.log"
  exit 1
}
export SONOREL_DEPS_INSTALLED=1

jobs=${CTEST_PARALLEL_LEVEL:-$(($(nproc) - $(bash "$root/scripts/test-vm.sh" --cpus)))}
[ "$jobs" -ge 2 ] || jobs=2

# FOLDER
run_suite() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs"
}
# The lanes beside the machine yield to it: it carries the longest stage.
sanitize_lane() {
  renice -n 5 -p "$BASHPID" >/dev/null
  stage sanitize-build bash "$root/scripts/build-preset.sh" sanitize "$build-sanitize" &&
    stage sanitize-suite run_suite "$build-sanitize"
}
release_lane() {
  renice -n 5 -p "$BASHPID" >/dev/null
  # The release suite first: its loop-device tests take turns with the
  # sanitizer suite's (tests/faults/machine-lock.sh), a chain as long as both.
  stage native-build bash "$root/scripts/build-preset.sh" native "$build" || return
  local status=0
  stage native-suite run_suite "$build" || status=1
  stage fuzz bash "$root/scripts/fuzz.sh" || status=1
  stage armhf env CTEST_PARALLEL_LEVEL="$jobs" bash "$root/scripts/test-armhf.sh" || status=1
  return "$status"
}

stage vm bash "$root/scripts/test-vm.sh" &
vm=$!
sanitize_lane &
sanitize=$!
release_lane &
release=$!
status=0
for pid in "$vm" "$sanitize" "$release"; do wait "$pid" || status=1; done

# The table: for each stage its tests, from its ctest output (the machine's
# from its per-label counts).
counts() {
  case $1 in
    vm) cat "$vm_results/counts" ;;
    sanitize-suite) bash "$root/scripts/ctest-counts.sh" "$build-sanitize" all "$logs/$1.log" ;;
    native-suite) bash "$root/scripts/ctest-counts.sh" "$build" all "$logs/$1.log" ;;
    armhf) bash "$root/scripts/ctest-counts.sh" "${ARMHF_BUILD_DIR:-$root/build-armhf}" all "$logs/$1.log" ;;
    fuzz) bash "$root/scripts/ctest-counts.sh" "$build-fuzz" all "$logs/$1.log" ;;
    *) return 1 ;;
  esac | awk 'NF == 3 { print; next } { p += $2; f += $3; s += $4 } END { if (NR) print p + 0, f + 0, s + 0 }'
}
echo
printf '%-15s %7s %7s %8s %8s  %s\n' stage passed failed skipped seconds log
for name in deps native-build native-suite fuzz armhf sanitize-build sanitize-suite vm; do
  if [ ! -f "$logs/$name.status" ]; then
    printf '%-15s %7s %7s %8s %8s  %s\n' "$name" - - - - "not run"
    status=1
    continue
  fi
  read -r passed failed skipped < <(counts "$name" 2>/dev/null || echo "- - -") || true
  printf '%-15s %7s %7s %8s %8s  %s\n' "$name" "${passed:--}" "${failed:--}" "${skipped:--}" \
    "$(cat "$logs/$name.seconds")" "$logs/$name.log"
done
elapsed=$(($(date +%s) - started))
printf '%-15s %7s %7s %8s %8s\n' all "" "" "" "$elapsed"
if [ -f "$vm_results/counts" ]; then
  echo "the emulated machine per label (each machine's ctest output and kernel log in $vm_results/):"
  awk '{ printf "  %-15s %7d %7d %8d\n", $1, $2, $3, $4 }' "$vm_results/counts"
  sed -n 's/^phases: /  phases: /p' "$logs/vm.log" 2>/dev/null || true
  for log in "$vm_results"/*/ctest.log; do
    [ -f "$log" ] || continue
    machine=$(basename "$(dirname "$log")")
    echo "  machine $machine: $(cat "$vm_results/$machine/seconds" 2>/dev/null || echo ?) s"
  done
fi

# LOG STAGE: "SECONDS STAGE TEST" for each test that ctest's output LOG
# reports, passed or not.
test_seconds() {
  sed -n "s|^ *[0-9]*/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9][0-9.]*\) sec\$|\2 $2 \1|p" "$1"
}
echo "the five longest tests:"
{
  for name in native-suite sanitize-suite armhf fuzz; do
    [ ! -f "$logs/$name.log" ] || test_seconds "$logs/$name.log" "$name"
  done
  for log in "$vm_results"/*/ctest.log; do
    [ ! -f "$log" ] || test_seconds "$log" "vm:$(basename "$(dirname "$log")")"
  done
} | sort -rn | awk 'NR <= 5 { printf "  %8.1f s  %-22s %s\n", $1, $2, $3 }'
if [ "$elapsed" -gt "$budget" ]; then
  echo
  echo "!! OVER BUDGET: the whole run took $elapsed s, more than its $budget s (SONOREL_TEST_BUDGET, scripts/test.sh); the stages and longest tests above say where it went"
fi

for name in deps native-build native-suite fuzz armhf sanitize-build sanitize-suite vm; do
  [ -f "$logs/$name.status" ] && [ "$(cat "$logs/$name.status")" != 0 ] || continue
  echo
  echo "== $name failed; its log ($logs/$name.log):"
  cat "$logs/$name.log"
done
exit "$status"
