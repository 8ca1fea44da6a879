#!/usr/bin/env bash
# Cuts the power under an upgrade on a disk that forgets every write it was
# not told to flush (volatile_disk): ext4 with its default options on a
# buffered loop device on the model. Each run is cut at every flush, at
# every S-th write and after the tool has exited; each cut becomes several
# after-power images (volatile_lib.sh), and each image is mounted (the
# journal replayed, as at boot), checked, e2fsck'd and upgraded again:
#   - every document holds its earlier content, a version the undisturbed
#     run stores along the way, or its new content;
#   - the documents that hold a stored version are a prefix of the order
#     in which the run commits them;
#   - after exit 0 the tree is the upgraded one, whole;
#   - a plain run then ends in the tree of an undisturbed upgrade.
# Trees: a managed one of 7 and one of 60 streams, conf.json alone, and one
# that the tool moves aside (then /etc itself is the image).
#
#   volatile.sh BINARY SHIM VOLATILE_DISK
#
# VOLATILE_ROUNDS (default 1) repeats every run with other cut points;
# VOLATILE_SEEDS (default 2) is the number of "subset" images per cut.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2") volatile=$(realpath "$3")
. "$here/lib.sh"
. "$here/volatile_lib.sh"
faults_enter_sandbox "$@"

volatile_need_tools
probe=$(losetup -f 2>"$work/losetup.err") ||
  { echo "skipped: no loop device: $(cat "$work/losetup.err")"; exit 77; }
unset probe
leave() {
  local status=$?
  umount_tree 2>/dev/null || true
  umount /etc 2>/dev/null || true
  volatile_abandon
  exit "$status"
}
trap leave EXIT

mkdir -p "$work/disk"
write_cuts_per_run=12

# The documents that hold a version of the run (or a later one of the same
# document) are the first stores of the commit order, with no gap.
check_commit_prefix() {
  local what=$1
  snapshot "$conf" | awk -F'\t' -v what="$what" '
    FILENAME == ARGV[1] { n++; path[n] = $2; sha[n] = $3; next }
    { now[$1] = $6 }
    END {
      for (j = 1; j <= n; ++j)
        for (i = j; i <= n; ++i)
          if (path[i] == path[j] && sha[i] == now[path[j]]) { present[j] = 1; last = j }
      for (j = 1; j < last; ++j)
        if (!present[j]) {
          print "FAIL: " what ": store " last " (" path[last] ") is on storage, store " j " (" path[j] ") before it is not"
          exit 1
        }
    }' "$work/stores" - || faults_fail=1
}

# The managed tree is a folder of the image, not its root, as on a device.
mount_tree() {
  mount -t ext4 "$1" "$work/disk" || return 1
  mount --bind "$work/disk/sonorel" "$conf"
}
umount_tree() {
  umount "$conf"
  umount "$work/disk"
}

judge_managed() {
  local device=$1 what=$2
  mount_image "$device" mount_tree "$what" || return 0
  check_documents "$what" temps-allowed
  check_commit_prefix "$what"
  if exited "$what"; then
    snapshot "$conf" | diff "$work/final.snap" - >"$work/diff" ||
      complain "$what: the tool had exited 0, the tree is not the upgraded one: $(head -n 4 "$work/diff")"
  fi
  umount_tree
  fsck_image "$device" "$what"
  mount_tree "$device"
  check_recovery "$what"
  umount_tree
}

upgrade_plain() { "$binary" /nonexistent-old /nonexistent-new >"$work/out"; }
run_on_model() { volatile_run "$@" upgrade_plain; }

# A managed TREE: the reference runs on the tmpfs, then each round runs on
# the model from an image that holds the earlier tree.
managed_runs() {
  local tree=$1 name=$2 round stride
  prepare_reference "$tree" || exit 1
  volatile_base "$work/base.img"
  mount -o loop "$work/base.img" "$work/disk"
  mkdir "$work/disk/sonorel"
  mount --bind "$work/disk/sonorel" "$conf"
  reset_tree "$tree"
  umount_tree
  volatile_mark
  run_on_model mount_tree umount_tree 0
  for ((round = 1; round <= ${VOLATILE_ROUNDS:-1}; ++round)); do
    # Strides differ per round so that the write cuts fall elsewhere.
    stride=$((run_writes / write_cuts_per_run + round))
    run_on_model mount_tree umount_tree "$stride"
    judge_cuts judge_managed
  done
  echo "$name: $run_writes writes and $run_flushes flushes in a run, $(volatile_since_mark)"
}

bash "$here/make_tree.sh" "$work/typical" 7
managed_runs "$work/typical" "7 streams"
bash "$here/make_tree.sh" "$work/large" 60
managed_runs "$work/large" "60 streams"
bash "$here/make_tree.sh" "$work/conf-only" 1
rm -r "$work/conf-only/netsend" "$work/conf-only/netrecv"
managed_runs "$work/conf-only" "conf.json alone"

mount_etc() { mount -t ext4 "$1" /etc; }
umount_etc() { umount /etc; }

# The move aside: /etc is the image, and the configuration is in one place
# or the other, whole; after exit 0 and after a plain run, moved.
listing() { (cd "$1" && find . -printf '%P %y %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }

judge_moved() {
  local device=$1 what=$2 state
  mount_image "$device" mount_etc "$what" || return 0
  state=$(aside_state)
  case $state in
    moved) ;;
    in-place) ! exited "$what" || complain "$what: the tool had exited 0, the configuration is not moved aside" ;;
    *) complain "$what: $state" ;;
  esac
  umount /etc
  fsck_image "$device" "$what"
  mount_etc "$device"
  # The run tells of a move it makes, and is silent when there is none.
  local status=0 told=
  [ "$state" != in-place ] || told=$notice
  "$binary" /nonexistent-old /nonexistent-new >"$work/out" || status=$?
  [ "$status" = 0 ] && [ "$(cat "$work/out")" = "$told" ] ||
    complain "$what: the run after the cut: exit $status: $(head -n 3 "$work/out")"
  state=$(aside_state)
  [ "$state" = moved ] || complain "$what: after a plain run: $state"
  umount /etc
}

# "moved", "in-place" or what is wrong.
aside_state() {
  if [ -d /etc/sonorel ] && listing /etc/sonorel | cmp -s "$work/unmanaged.list" -; then
    if [ ! -e /etc/sonorel.old ] || { [ "$old" = empty ] && [ -z "$(ls -A /etc/sonorel.old)" ]; }; then
      echo in-place
    else
      echo "both /etc/sonorel and /etc/sonorel.old are there"
    fi
  elif [ -d /etc/sonorel.old ] && listing /etc/sonorel.old | cmp -s "$work/unmanaged.list" -; then
    [ -e /etc/sonorel ] && echo "/etc/sonorel is there beside the moved folder" || echo moved
  else
    echo "neither /etc/sonorel nor /etc/sonorel.old holds the earlier configuration"
  fi
}

bash "$here/make_tree.sh" "$work/unmanaged" 5
sed -i 's/"Manager": "studio-manager", //' "$work/unmanaged/conf.json"
grep -q Manager "$work/unmanaged/conf.json" && { echo "the tree still names a manager"; exit 1; }
listing "$work/unmanaged" >"$work/unmanaged.list"
notice="<5> Moved /etc/sonorel aside to /etc/sonorel.old: it names no Manager"
account_id=$(sandbox_free_id)
for old in missing empty; do
  volatile_mark
  volatile_base "$work/base.img"
  mount -o loop "$work/base.img" /etc
  cp -a "$work/unmanaged" /etc/sonorel
  # A run looks the account up before its first step: this /etc has one.
  printf 'root:x:0:0::/root:/bin/sh\nsonorel:x:%s:%s::/nonexistent:/usr/sbin/nologin\n' "$account_id" "$account_id" >/etc/passwd
  printf 'root:x:0:\nsonorel:x:%s:\n' "$account_id" >/etc/group
  [ "$old" = missing ] || mkdir /etc/sonorel.old
  umount /etc
  run_on_model mount_etc umount_etc 0
  for ((round = 1; round <= ${VOLATILE_ROUNDS:-1}; ++round)); do
    # The move writes little: cut at every write.
    run_on_model mount_etc umount_etc 1
    judge_cuts judge_moved
  done
  echo "move aside, sonorel.old $old: $run_writes writes in a run, $(volatile_since_mark)"
done

volatile_summary "volatile cache"
exit "$faults_fail"
