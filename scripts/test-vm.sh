#!/usr/bin/env bash
# Builds the suite for the device (preset armhf-vm: the armhf cross build
# with the fault tests) and runs it on the device's own kernel: Debian 12's
# armhf kernel in emulated ARM machines (qemu-system-arm -M virt, TCG),
# where every system call is answered by an ARM kernel and not, as under
# qemu-user, by the build machine's. Runs the labels unit, e2e, e2e-deep,
# device, lint, faults and flash there, split over a few machines booted at
# once from the one image, each with one ctest call so that the short tests
# fill its CPUs beside the long ones (several small machines go faster than
# one large: the emulator makes every CPU of a machine wait for one that
# flushes its address translations). Prints per label the tests passed,
# failed and skipped, and the time of each phase. Run as root (mmdebstrap,
# mkfs.ext4 -d); installs what it needs with scripts/install-deps.sh unless
# SONOREL_DEPS_INSTALLED is set.
#
#   test-vm.sh
#   test-vm.sh --cpus     prints how many CPUs the machines take in all
#
#   ARMHF_VM_BUILD_DIR  the build folder (default build-armhf-vm)
#   VM_DIR              where the machine's files are kept (default: a folder
#                       named after their recipe under VM_CACHE, made once)
#   VM_CACHE            default ${XDG_CACHE_HOME:-$HOME/.cache}/sonorel
#   VM_LABELS           the labels to run, on one machine (default: unit e2e
#                       e2e-deep device lint faults flash, on the machines of
#                       VM_GROUPS; flash-full is the long one)
#   VM_GROUPS           the machines: space-separated LABEL,...[:CPUS[:REGEX]],
#                       REGEX the names of the tests to run of those labels
#                       (ctest -R), or !REGEX those not to (ctest -E); default
#                       "faults,e2e-deep:3:faults\.(inject|kill)|e2e\.round-trip\.[a-l]
#                       faults:3:!inject|kill flash:2:ubifs|compare
#                       flash,lint:2:!ubifs|compare
#                       unit,e2e,e2e-deep,device:2:!e2e\.round-trip\.[a-l]"
#   VM_CTEST_ARGS       more ctest arguments for each machine (e.g. -E REGEX)
#   VM_CPUS, VM_MEMORY, VM_TIMEOUT, VM_PACKAGES, VM_MODULES: see
#                       scripts/vm-boot.sh and scripts/vm-image.sh (VM_CPUS:
#                       of a machine whose group names none; default 2)
#
# The results of machine N go to build-armhf-vm/vm-results/N-LABELS/
# (ctest.log, output.log, and kernel.log: the machine's kernel messages), its
# console to N-LABELS.console there, the counts per label to counts.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
build=${ARMHF_VM_BUILD_DIR:-$root/build-armhf-vm}
labels=${VM_LABELS:-unit e2e e2e-deep device lint faults flash}
cpus=${VM_CPUS:-2}
if [ -n "${VM_GROUPS:-}" ]; then
  groups=$VM_GROUPS
elif [ -n "${VM_LABELS:-}" ]; then
  groups=$(echo $labels | tr ' ' ',')
else
  # About as long each: the three parts of faults.inject, faults.kill and
  # the way back of the end-to-end cases from a to l; the rest of faults;
  # the flash tests that take turns on the one NAND chip; those on ext4 and
  # f2fs; the rest.
  groups="faults,e2e-deep:3:faults\.(inject|kill)|e2e\.round-trip\.[a-l]
    faults:3:!inject|kill flash:2:ubifs|compare flash,lint:2:!ubifs|compare
    unit,e2e,e2e-deep,device:2:!e2e\.round-trip\.[a-l]"
fi
# One line a machine: LABELS CPUS [REGEX] (a REGEX is no file pattern).
groups=$(set -f; for group in $groups; do
  IFS=: read -r group_labels group_cpus group_regex <<<"$group"
  echo "$group_labels ${group_cpus:-$cpus} $group_regex"
done)
if [ "${1:-}" = --cpus ]; then
  # What the machines take of this machine's cores, for the stages beside.
  awk '{ n += $2 } END { print n }' <<<"$groups"
  exit 0
fi

phase() { echo "== test-vm: $*"; }
[ -n "${SONOREL_DEPS_INSTALLED:-}" ] || bash "$root/scripts/install-deps.sh"
seconds_since() { echo $(($(date +%s) - $1)); }

jobs=$(mktemp -d)
trap 'rm -rf "$jobs"' EXIT

# The image is made (or found) while the suite builds.
if [ -n "${VM_DIR:-}" ]; then
  images=$VM_DIR
else
  recipe=$(bash "$root/scripts/vm-image.sh" --recipe)
  images=${VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sonorel}/vm-${recipe:0:16}
fi
phase "the machine's kernel, initramfs and root image in $images, beside the build"
(
  started=$(date +%s)
  bash "$root/scripts/vm-image.sh" "$images"
  seconds_since "$started" >"$jobs/image.seconds"
) >"$jobs/image.log" 2>&1 &
image=$!

started=$(date +%s)
phase "building $build (preset armhf-vm)"
build_status=0
bash "$root/scripts/build-preset.sh" armhf-vm "$build" || build_status=$?
build_seconds=$(seconds_since "$started")
image_status=0
wait "$image" || image_status=$?
cat "$jobs/image.log"
[ "$build_status" = 0 ] || exit "$build_status"
[ "$image_status" = 0 ] || exit "$image_status"
build=$(realpath "$build")
images=$(realpath "$images")
image_seconds=$(cat "$jobs/image.seconds")
if [ -z "${VM_DIR:-}" ]; then
  # In use; those of other recipes go after a week unused.
  touch "$images"
  find "$(dirname "$images")" -mindepth 1 -maxdepth 1 -name 'vm-*' -type d -mtime +7 \
    -exec rm -rf {} + 2>/dev/null || true
fi

# The names of the tests of LABELS (label,label,...) and REGEX as in
# VM_GROUPS, one a line.
selected() {
  local filter=()
  case $2 in
    '') ;;
    '!'*) filter=(-E "${2#!}") ;;
    *) filter=(-R "$2") ;;
  esac
  ctest --test-dir "$build" -N -L "^(${1//,/|})\$" "${filter[@]}" |
    sed -n 's/^ *Test *#[0-9]*: //p'
}
# Each test of the labels on exactly one machine, known before any boots: a
# label or a regex that leaves a test out would show only as a failed count
# at the end, one taken twice as a slower run.
placed=$(while read -r group_labels _ group_regex; do
  selected "$group_labels" "$group_regex"
done <<<"$groups" | sort)
twice=$(uniq -d <<<"$placed")
# A VM_GROUPS of one's own picks what it runs (one test, say): only the
# default schedule must leave nothing out.
missing=
if [ -z "${VM_GROUPS:-}" ]; then
  wanted=$(selected "${labels// /,}" '' | sort)
  missing=$(comm -23 <(echo "$wanted") <(uniq <<<"$placed"))
fi
if [ -n "$twice" ] || [ -n "$missing" ]; then
  [ -z "$missing" ] || printf 'test-vm: on no machine of VM_GROUPS:\n%s\n' "$missing"
  [ -z "$twice" ] || printf 'test-vm: on more than one machine of VM_GROUPS:\n%s\n' "$twice"
  exit 1
fi

# Neither the other build folders nor the machine's own files go with it.
others=$(find "$root" -mindepth 1 -maxdepth 1 -name 'build*' ! -path "$build" | tr '\n' ' ')
others+=" $images $build/vm-results"
results=$build/vm-results
rm -rf "$results"
mkdir -p "$results"

# shellcheck disable=SC2086 # words of their own
ctest_args=$(printf '%q ' ${VM_CTEST_ARGS:-})
# The job of a machine: the tests of LABELS (label,label,...) and REGEX as in
# VM_GROUPS. The tests' own records (Testing/) stay in the copy.
write_job() {
  local filter=
  case $2 in
    '') ;;
    '!'*) filter="-E $(printf %q "${2#!}")" ;;
    *) filter="-R $(printf %q "$2")" ;;
  esac
  cat <<EOF
set -u
echo "machine: \$(uname -srm), \$(nproc) CPUs, \$(awk '/MemTotal/ { print int(\$2 / 1024) " MiB" }' /proc/meminfo)"
echo "booted in \$(cut -d' ' -f1 /proc/uptime) s"
echo "labels: $1${2:+, tests $2}"
echo "e2e-valgrind: not run here; valgrind 3.19 on armhf does not know sync_file_range2 (system call 341) and fails it with ENOSYS"
ctest --test-dir '$build' -L '^(${1//,/|})\$' $filter -j "\$(nproc)" --output-on-failure $ctest_args 2>&1 |
  tee /vm/results/ctest.log
status=\${PIPESTATUS[0]}
# Every test's output, the passed ones' too.
cp '$build/Testing/Temporary/LastTest.log' /vm/results/ctest.all.log
exit \$status
EOF
}

started=$(date +%s)
phase "booting a machine for each of: $(tr '\n' ';' <<<"$groups") (labels CPUs [tests])"
pids=() names=() index=0
while read -r group_labels group_cpus group_regex; do
  index=$((index + 1))
  name=$index-${group_labels//,/-}
  names+=("$name")
  write_job "$group_labels" "$group_regex" >"$jobs/$name.sh"
  VM_CPUS=$group_cpus VM_EXCLUDE=$others bash "$root/scripts/vm-run.sh" "$images" \
    "$results/$name" "$jobs/$name.sh" "$root" "$build" >"$results/$name.console" 2>&1 &
  pids+=($!)
done <<<"$groups"
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
run_seconds=$(seconds_since "$started")

phase "results (in $results)"
logs=()
for name in "${names[@]}"; do
  log=$results/$name/ctest.log
  if [ ! -f "$log" ]; then
    echo "$name: no results; the machine's console ($results/$name.console) ends:"
    tail -n 40 "$results/$name.console" | sed 's/^/  /'
    continue
  fi
  logs+=("$log")
  echo "$name: $(cat "$results/$name/seconds" 2>/dev/null || echo ?) s in the machine; ctest's output in $log, the kernel's messages in $results/$name/kernel.log"
  if [ "$(cat "$results/$name/status" 2>/dev/null)" != 0 ]; then
    cat "$log"
    echo "$name: the kernel's last messages:"
    tail -n 40 "$results/$name/kernel.log" | sed 's/^/  /'
  fi
done
# Per label, each test's result from the machine that ran it.
bash "$root/scripts/ctest-counts.sh" "$build" "$labels" "${logs[@]}" >"$results/counts"
while read -r label passed failed skipped; do
  echo "$label: $passed passed, $failed failed, $skipped skipped"
  [ "$failed" = 0 ] || status=1
done <"$results/counts"
echo "phases: build ${build_seconds} s, image ${image_seconds} s, boot and tests ${run_seconds} s"
exit "$status"
