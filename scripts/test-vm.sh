#!/usr/bin/env bash
# Builds the suite for the device (preset armhf-vm: the armhf cross build
# with the fault tests) and runs it on the device's own kernel: Debian 12's
# armhf kernel in an emulated ARM machine (qemu-system-arm -M virt, TCG),
# where every system call is answered by an ARM kernel and not, as under
# qemu-user, by the build machine's. Runs the labels unit, e2e, device, lint,
# faults and flash there in one ctest call per machine, so that the short
# tests fill the CPUs beside the long ones, and prints per label the tests
# passed, failed and skipped, and the time of each phase. Run as root
# (mmdebstrap, mkfs.ext4 -d); installs what it needs with
# scripts/install-deps.sh unless SONOREL_DEPS_INSTALLED is set.
#
#   test-vm.sh
#
#   ARMHF_VM_BUILD_DIR  the build folder (default build-armhf-vm)
#   VM_DIR              where the machine's files are kept (default: a folder
#                       named after their recipe under VM_CACHE, made once)
#   VM_CACHE            default ${XDG_CACHE_HOME:-$HOME/.cache}/sonorel
#   VM_LABELS           the labels to run (default "unit e2e device lint faults
#                       flash"; flash-full is the long one)
#   VM_GROUPS           the labels split over machines booted at once from the
#                       one image: groups separated by spaces, labels in a
#                       group by commas (default: one machine, every label)
#   VM_CTEST_ARGS       more ctest arguments (e.g. -E REGEX)
#   VM_CPUS, VM_MEMORY, VM_TIMEOUT, VM_PACKAGES, VM_MODULES: see
#                       scripts/vm-boot.sh and scripts/vm-image.sh (VM_CPUS
#                       for each machine; default 8)
#
# Each machine's results go to build-armhf-vm/vm-results/<group>/ (ctest.log,
# output.log, kernel.log: the guest's kernel messages).
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
build=${ARMHF_VM_BUILD_DIR:-$root/build-armhf-vm}
labels=${VM_LABELS:-unit e2e device lint faults flash}
groups=${VM_GROUPS:-$(echo $labels | tr ' ' ',')}
export VM_CPUS=${VM_CPUS:-8}
export VM_MEMORY=${VM_MEMORY:-3072}

phase() { echo "== test-vm: $*"; }
[ -n "${SONOREL_DEPS_INSTALLED:-}" ] || bash "$root/scripts/install-deps.sh"
seconds_since() { echo $(($(date +%s) - $1)); }

started=$(date +%s)
phase "building $build (preset armhf-vm)"
bash "$root/scripts/build-preset.sh" armhf-vm "$build"
build=$(realpath "$build")
build_seconds=$(seconds_since "$started")

started=$(date +%s)
if [ -n "${VM_DIR:-}" ]; then
  images=$VM_DIR
else
  recipe=$(bash "$root/scripts/vm-image.sh" --recipe)
  images=${VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sonorel}/vm-${recipe:0:16}
fi
phase "the machine's kernel, initramfs and root image in $images"
bash "$root/scripts/vm-image.sh" "$images"
images=$(realpath "$images")
if [ -z "${VM_DIR:-}" ]; then
  # In use; those of other recipes go after a week unused.
  touch "$images"
  find "$(dirname "$images")" -mindepth 1 -maxdepth 1 -name 'vm-*' -type d -mtime +7 \
    -exec rm -rf {} + 2>/dev/null || true
fi
image_seconds=$(seconds_since "$started")

# Neither the other build folders nor the machine's own files go with it.
others=$(find "$root" -mindepth 1 -maxdepth 1 -name 'build*' ! -path "$build" | tr '\n' ' ')
others+=" $images $build/vm-results"
results=$build/vm-results
rm -rf "$results"
mkdir -p "$results"
jobs=$(mktemp -d)
trap 'rm -rf "$jobs"' EXIT

# The job of the machine that runs the labels of GROUP (label,label,...).
# The tests' own records (Testing/) stay in the copy.
# shellcheck disable=SC2086 # words of their own
ctest_args=$(printf '%q ' ${VM_CTEST_ARGS:-})
write_job() {
  cat <<EOF
set -u
echo "machine: \$(uname -srm), \$(nproc) CPUs, \$(awk '/MemTotal/ { print int(\$2 / 1024) " MiB" }' /proc/meminfo)"
echo "booted in \$(cut -d' ' -f1 /proc/uptime) s"
echo "labels: $1"
echo "e2e-valgrind: not run here; valgrind 3.19 on armhf does not know sync_file_range2 (system call 341) and fails it with ENOSYS"
ctest --test-dir '$build' -L '^(${1//,/|})\$' -j "\$(nproc)" --output-on-failure $ctest_args 2>&1 |
  tee /vm/results/ctest.log
status=\${PIPESTATUS[0]}
# Every test's output, the passed ones' too.
cp '$build/Testing/Temporary/LastTest.log' /vm/results/ctest.all.log
exit \$status
EOF
}

started=$(date +%s)
count=$(echo $groups | wc -w)
phase "booting $count machine(s) of $VM_CPUS CPUs, one for each of: $groups"
pids=()
for group in $groups; do
  write_job "$group" >"$jobs/$group.sh"
  VM_EXCLUDE=$others bash "$root/scripts/vm-run.sh" "$images" "$results/$group" \
    "$jobs/$group.sh" "$root" "$build" >"$results/$group.console" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
run_seconds=$(seconds_since "$started")

phase "results (in $results)"
for group in $groups; do
  log=$results/$group/ctest.log
  if [ ! -f "$log" ]; then
    echo "$group: no results; the machine's console ($results/$group.console) ends:"
    tail -n 40 "$results/$group.console" | sed 's/^/  /'
    continue
  fi
  echo "$group: $(cat "$results/$group/seconds" 2>/dev/null || echo ?) s in the machine; ctest's output in $log, the kernel's messages in $results/$group/kernel.log"
  if [ "$(cat "$results/$group/status" 2>/dev/null)" != 0 ]; then
    cat "$log"
    echo "$group: the kernel's last messages:"
    tail -n 40 "$results/$group/kernel.log" | sed 's/^/  /'
  fi
done
# Per label, each test's result from the machine that ran it.
logs=()
for group in $groups; do
  [ ! -f "$results/$group/ctest.log" ] || logs+=("$results/$group/ctest.log")
done
bash "$root/scripts/ctest-counts.sh" "$build" "$labels" "${logs[@]}" >"$results/counts"
while read -r label passed failed skipped; do
  echo "$label: $passed passed, $failed failed, $skipped skipped"
  [ "$failed" = 0 ] || status=1
done <"$results/counts"
echo "phases: build ${build_seconds} s, image ${image_seconds} s, boot and tests ${run_seconds} s"
exit "$status"
