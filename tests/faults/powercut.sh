#!/usr/bin/env bash
# Cuts the power under an upgrade: the configuration lives on an ext4 image
# on a loop device (commit=1, noauto_da_alloc, so only what the tool flushed
# is safe), which is shut down without flushing its journal at chosen calls
# and at chosen times, then unmounted and mounted again. Each document must
# then hold its earlier content or a complete version that the undisturbed
# run stores along the way, never an older one than a store that had
# finished before the cut, and a plain run must finish the upgrade.
#
#   powercut.sh BINARY SHIM FS_SHUTDOWN [STRIDE]
#
# STRIDE (default 1) spaces the cuts at chosen calls: every STRIDE-th call
# of the typical run, every 7*STRIDE-th of the large one.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2") fs_shutdown=$(realpath "$3")
stride=${4:-1}
. "$here/lib.sh"
faults_enter_sandbox "$@"

for tool in losetup mkfs.ext4; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
truncate -s 64M "$work/disk.img"
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$work/disk.img"
device=$(losetup -f --show "$work/disk.img" 2>"$work/losetup.err") ||
  { echo "skipped: no loop device: $(cat "$work/losetup.err")"; exit 77; }
mkdir -p "$conf"
trap 'umount "$conf" 2>/dev/null; losetup -d "$device"' EXIT
mount_disk() { mount -t ext4 -o commit=1,noauto_da_alloc "$device" "$conf"; }
mount_disk || { echo "skipped: cannot mount ext4 from a loop device"; exit 77; }
rmdir "$conf/lost+found"

# Lets the kernel forget everything not on storage and reads back what is.
power_back() {
  umount "$conf"
  mount_disk
}

# A fresh earlier tree, on storage before the run starts.
reset_disk() {
  reset_tree "$1"
  sync -f "$conf"
}

# The trees convert a stream (one loops back from an ALSA device), so the
# local-play step stores the first receive document, which the streams pair
# with, last and behind a fence: every other store must be done (its rename
# flushed) before that store's rename. The journal of ext4 keeps renames in
# their order, so no cut shows a missing fence; the calls do.
check_fence() {
  awk -v conf="$conf" '
    FILENAME == ARGV[1] { path[$1] = $2; next }
    FILENAME == ARGV[2] { done_at[$1] = $2; next }
    {
      split($0, f, " ")
      if (f[2] ~ /^rename(at2?)?$/ && index(f[3], conf "/") == 1 &&
          substr(f[3], length(conf) + 2) == path[stores + 1])
        renamed_at[++stores] = f[1]
    }
    END {
      for (j = 1; j <= stores; ++j)
        if (path[j] ~ /^netrecv\// && (pairing == "" || path[j] < pairing)) pairing = path[j]
      for (j = 1; j <= stores; ++j) if (path[j] == pairing) fenced = j
      if (!fenced) { print "FAIL: the run stores no receive document"; exit 1 }
      for (j = 1; j <= stores; ++j)
        if (j != fenced && (done_at[j] == "never" || done_at[j] + 0 > renamed_at[fenced] + 0)) {
          print "FAIL: store " j " (" path[j] ") is not flushed before call " renamed_at[fenced] \
            " renames " pairing " (store " fenced "), which the streams pair with"
          bad = 1
        }
      exit bad
    }' "$work/stores" "$work/done-at" "$work/reference.log" || faults_fail=1
}

cuts=0
cut_every_call() {
  local tree=$1 stride=$2 k what
  prepare_reference "$tree"
  awk '$2 == "never" { print "FAIL: store " $1 " of the undisturbed run: no flush follows its rename"; bad = 1 }
    END { exit bad }' "$work/done-at" || faults_fail=1
  check_fence
  [ "$faults_fail" = 0 ] || exit 1
  for ((k = 1; k <= reference_calls; k += stride)); do
    reset_disk "$tree"
    : >"$work/log"
    run_tool FAULT_CUT_AT="$k" FAULT_LOG="$work/log"
    what="cut before call $k ($(awk -v k="$k" '$1 == k { print $2 " " $3 }' "$work/log"))"
    [ "$(cat "$work/status")" = 137 ] || complain "$what: exit $(cat "$work/status"), not cut: $(cat "$work/stderr")"
    power_back
    check_documents "$what" temps-allowed
    check_done_stores "$what" "$k"
    check_recovery "$what"
    cuts=$((cuts + 1))
  done
}

bash "$here/make_tree.sh" "$work/typical" 7
cut_every_call "$work/typical" "$stride"
typical_cuts=$cuts

# What a successful run reported done is on storage.
reset_disk "$work/typical"
run_tool
[ "$(cat "$work/status")" = 0 ] || complain "undisturbed run on ext4: exit $(cat "$work/status")"
"$fs_shutdown" "$conf"
power_back
snapshot "$conf" | diff "$work/final.snap" - >"$work/diff" ||
  complain "cut after a successful run: the upgrade did not survive: $(head -n 6 "$work/diff")"

bash "$here/make_tree.sh" "$work/large" 60
cut_every_call "$work/large" $((7 * stride))
large_cuts=$((cuts - typical_cuts))

# Cuts at moments the shim does not choose.
timed=0
for delay in 0.002 0.005 0.01 0.02 0.04 0.08; do
  reset_disk "$work/large"
  {
    "$binary" /nonexistent-old /nonexistent-new >"$work/out" & pid=$!
    sleep "$delay"
    "$fs_shutdown" "$conf"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" || true
  } 2>/dev/null
  power_back
  check_documents "cut after ${delay}s" temps-allowed
  check_recovery "cut after ${delay}s"
  timed=$((timed + 1))
done

echo "power cuts: $typical_cuts at every call$([ "$stride" = 1 ] || echo " in $stride") of a $(find "$work/typical" -type f | wc -l)-document upgrade," \
  "$large_cuts spread over a $(find "$work/large" -type f | wc -l)-document one, $timed at chosen times," \
  "1 after a successful run"
exit "$faults_fail"
