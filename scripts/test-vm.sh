#!/usr/bin/env bash
# Builds the suite for the device (preset armhf-vm: the armhf cross build
# with the fault tests) and runs it on the device's own kernel: Debian 12's
# armhf kernel in an emulated ARM machine (qemu-system-arm -M virt, TCG),
# where every system call is answered by an ARM kernel and not, as under
# qemu-user, by the build machine's. Runs the labels unit, e2e, device, lint
# and faults there, one after the other, and prints per label the tests
# passed and the time taken, and the time of each phase. Run as root
# (mmdebstrap, mkfs.ext4 -d); installs what it needs with
# scripts/install-deps.sh unless SONOREL_DEPS_INSTALLED is set.
#
#   test-vm.sh
#
#   ARMHF_VM_BUILD_DIR  the build folder (default build-armhf-vm)
#   VM_DIR              where the machine's files are kept between runs
#                       (default: vm/ in the build folder)
#   VM_LABELS           the labels to run (default "unit e2e device lint faults
#                       flash"; flash-full is the long one)
#   VM_CTEST_ARGS       more ctest arguments for each label (e.g. -E REGEX)
#   VM_CPUS, VM_MEMORY, VM_TIMEOUT, VM_PACKAGES, VM_MODULES: see
#                       scripts/vm-boot.sh and scripts/vm-image.sh
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
build=${ARMHF_VM_BUILD_DIR:-$root/build-armhf-vm}
labels=${VM_LABELS:-unit e2e device lint faults flash}
export VM_CPUS=${VM_CPUS:-2}

phase() { echo "== test-vm: $*"; }
[ -n "${SONOREL_DEPS_INSTALLED:-}" ] || bash "$root/scripts/install-deps.sh"
seconds_since() { echo $(($(date +%s) - $1)); }

started=$(date +%s)
phase "building $build (preset armhf-vm)"
cmake --preset armhf-vm -S "$root" -B "$build"
cmake --build "$build"
build=$(realpath "$build")
build_seconds=$(seconds_since "$started")

started=$(date +%s)
images=${VM_DIR:-$build/vm}
phase "the machine's kernel, initramfs and root image in $images"
bash "$root/scripts/vm-image.sh" "$images"
image_seconds=$(seconds_since "$started")

# Runs in the machine. The tests' own records (Testing/) stay in the copy.
# shellcheck disable=SC2086 # words of their own
ctest_args=$(printf '%q ' ${VM_CTEST_ARGS:-})
job=$(mktemp)
trap 'rm -f "$job"' EXIT
cat >"$job" <<EOF
set -u
echo "machine: \$(uname -srm), \$(nproc) CPUs, \$(awk '/MemTotal/ { print int(\$2 / 1024) " MiB" }' /proc/meminfo)"
echo "booted in \$(cut -d' ' -f1 /proc/uptime) s"
echo "e2e-valgrind: not run here; valgrind 3.19 on armhf does not know sync_file_range2 (system call 341) and fails it with ENOSYS"
status=0
for label in $labels; do
  started=\$(date +%s)
  ctest --test-dir '$build' -L "^\$label\\\$" -j "\$(nproc)" --output-on-failure $ctest_args \\
    >/vm/results/\$label.log 2>&1 || { status=1; echo "\$label: FAILED"; }
  echo \$((\$(date +%s) - started)) >/vm/results/\$label.seconds
  # Every test's output, the passed ones' too.
  cp '$build/Testing/Temporary/LastTest.log' /vm/results/\$label.all.log
  grep -E "tests failed out of|\\*\\*\\*|\\((Skipped|Failed|Timeout|Not Run)\\)\\\$" /vm/results/\$label.log | sed "s/^/\$label: /"
done
exit \$status
EOF

started=$(date +%s)
phase "booting the machine ($VM_CPUS CPUs) and running: $labels"
# Neither the other build folders nor the machine's own files go with it.
others=$(find "$root" -mindepth 1 -maxdepth 1 -name 'build*' ! -path "$build" | tr '\n' ' ')
others+=" $(realpath -m "$images") $build/vm-results"
status=0
VM_EXCLUDE=$others bash "$root/scripts/vm-run.sh" "$images" "$build/vm-results" "$job" \
  "$root" "$build" || status=$?
run_seconds=$(seconds_since "$started")

phase "results (in $build/vm-results)"
results=$build/vm-results
for label in $labels; do
  log=$results/$label.log
  [ -f "$log" ] || { echo "$label: no results"; status=1; continue; }
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log")
  failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$log")
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  echo "$label: $((${total:-0} - ${failed:-0} - skipped)) passed, ${failed:-?} failed, $skipped skipped of ${total:-?} in $(cat "$results/$label.seconds") s"
done
echo "phases: build ${build_seconds} s, image ${image_seconds} s, boot and tests ${run_seconds} s (job $(cat "$results/seconds" 2>/dev/null || echo ?) s)"
exit "$status"
