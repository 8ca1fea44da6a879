#!/usr/bin/env bash
# Cuts the power while an upgrade keeps what it replaces and while --restore
# puts it back, on the disk that forgets every write it was not told to
# flush (volatile_lib.sh). The image is a root's etc that holds the
# configuration, its kept set and its own passwd and group, so that keeping
# is a link on the forgetting disk; the tool works on it through --root.
# Each run is cut at every flush, at every S-th write and after exit 0, and
# each cut becomes several after-power images, each mounted (the journal
# replayed), checked and e2fsck'd:
#   - a cut upgrade from a tree with no kept set: every document holds its
#     earlier content or a version the undisturbed upgrade stores, whole
#     (after exit 0 the upgraded tree and a kept set); then --restore, and
#     on a copy of the image a plain re-run (the upgraded tree) and then
#     --restore, each give back the exact earlier tree (bytes, modes,
#     owners) and drop the set;
#   - a cut --restore after a completed upgrade: every document upgraded or
#     restored (after exit 0 the earlier tree, no set); then a second
#     --restore gives back the exact earlier tree.
#
#   volatile-kept.sh BINARY SHIM VOLATILE_DISK [WRITE_CUTS [STREAMS...]]
#
# WRITE_CUTS (default 12) is about the number of write cuts per run;
# STREAMS (default 7 60) the sizes of the trees (make_tree.sh).
# VOLATILE_SEEDS (default 2) is the number of "subset" images per cut.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2") volatile=$(realpath "$3")
write_cuts_per_run=${4:-12}
sizes=("${@:5}")
[ "${#sizes[@]}" != 0 ] || sizes=(7 60)
. "$here/lib.sh"
. "$here/powercut-disk.sh"
. "$here/kept_lib.sh"
. "$here/volatile_lib.sh"
faults_enter_sandbox "$@"
kept_layout # the image at $conf
mkdir -p "$conf"

volatile_need_tools
probe=$(losetup -f 2>"$work/losetup.err") ||
  { echo "skipped: no loop device: $(cat "$work/losetup.err")"; exit 77; }
unset probe
again=
leave() {
  local status=$?
  umount "$conf" 2>/dev/null || true
  [ -z "$again" ] || losetup -d "$again" 2>/dev/null || true
  volatile_abandon
  exit "$status"
}
trap leave EXIT

mount_root() { mount -t ext4 "$1" "$conf"; }
umount_root() { umount "$conf"; }
# The tool over the image, its exit status its own.
tool_status() {
  tool -- "$@"
  return "$(cat "$work/status")"
}

# IMAGE: a fresh image holding SOURCE with no kept set; upgraded when the
# third argument is "upgraded".
make_image() { # IMAGE SOURCE [upgraded]
  volatile_base "$1"
  mount -o loop "$1" "$conf"
  disk_reset_etc "$2"
  if [ "${3:-}" = upgraded ]; then
    tool -- "${upgrade[@]}"
    [ "$(cat "$work/status")" = 0 ] || complain "the upgrade of the image: $(cat "$work/out")"
  fi
  umount_root
}

# A re-run ends in the upgraded tree with exit 0; WHAT names the cut.
check_rerun() { # WHAT
  tool -- "${upgrade[@]}"
  [ "$(cat "$work/status")" = 0 ] ||
    complain "$1: the re-run: exit $(cat "$work/status"): $(head -n 3 "$work/out")"
  snapshot "$tree" | awk -F'\t' "$temporary_awk"' !temporary($1)' |
    diff "$work/upgraded.snap" - >"$work/diff" ||
    complain "$1: the re-run: not the upgraded tree: $(head -n 6 "$work/diff")"
}

judge_upgrade() {
  local device=$1 what=$2
  mount_image "$device" mount_root "$what" || return 0
  check_either "$what"
  if exited "$what"; then
    snapshot "$tree" | diff "$work/upgraded.snap" - >"$work/diff" ||
      complain "$what: the tool had exited 0, the tree is not the upgraded one: $(head -n 4 "$work/diff")"
    [ -d "$kept" ] || complain "$what: the tool had exited 0, no kept set"
  fi
  umount_root
  fsck_image "$device" "$what"
  # The same image twice: one recovery each.
  cp --sparse=always "$device" "$work/again.img"
  mount_root "$device"
  tool -- --restore
  check_restored "$what, --restore"
  umount_root
  again=$(losetup -f --show "$work/again.img")
  mount_root "$again"
  check_rerun "$what"
  tool -- --restore
  check_restored "$what, re-run, --restore"
  umount_root
  losetup -d "$again"
  again=
}

judge_restore() {
  local device=$1 what=$2
  mount_image "$device" mount_root "$what" || return 0
  check_either "$what"
  ! exited "$what" || check_earlier "$what: the tool had exited 0"
  umount_root
  fsck_image "$device" "$what"
  mount_root "$device"
  tool -- --restore
  check_restored "$what, second --restore"
  umount_root
}

# The runs of ARGS from the image BASE, judged by JUDGE: one to count the
# writes, one cut.
cut_runs() { # NAME BASE JUDGE ARG...
  local name=$1 base=$2 judge=$3 stride
  shift 3
  volatile_mark
  cp --sparse=always "$base" "$work/base.img"
  volatile_run mount_root umount_root 0 tool_status "$@"
  stride=$((run_writes / write_cuts_per_run + 1))
  volatile_run mount_root umount_root "$stride" tool_status "$@"
  judge_cuts "$judge"
  echo "$name: $run_writes writes and $run_flushes flushes in a run, $(volatile_since_mark)"
}

for streams in "${sizes[@]}"; do
  bash "$here/make_tree.sh" "$work/tree-$streams" "$streams"
  volatile_base "$work/reference.img"
  mount -o loop "$work/reference.img" "$conf"
  kept_reference disk_reset_etc "$work/tree-$streams"
  umount_root
  make_image "$work/earlier.img" "$work/tree-$streams"
  make_image "$work/upgraded.img" "$work/tree-$streams" upgraded
  cut_runs "$streams streams, the upgrade" "$work/earlier.img" judge_upgrade "${upgrade[@]}"
  cut_runs "$streams streams, --restore" "$work/upgraded.img" judge_restore --restore
done

volatile_summary "volatile cache, the kept set"
exit "$faults_fail"
