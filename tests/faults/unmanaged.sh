#!/usr/bin/env bash
# Cuts the power right after a run that moved an unmanaged configuration
# aside: the move must be on storage once the tool has exited 0. The
# rename happens in /etc, so here /etc itself is a fresh ext4 on a loop
# device (commit=1: only what the tool flushed survives a cut at once),
# mounted over the real one inside a private mount namespace.
#
#   unmanaged.sh BINARY FS_SHUTDOWN
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/../../scripts/sandbox.sh"
export LC_ALL=C

if [ "${1:-}" != --inside ]; then
  sandbox_need_root
  for tool in losetup mkfs.ext4; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
  done
  work=$(mktemp -d /var/tmp/sonorel-unmanaged.XXXXXX)
  status=0
  sandbox_reexec --inside "$work" "$(realpath "$1")" "$(realpath "$2")" || status=$?
  rm -rf "$work"
  exit "$status"
fi
work=$2 binary=$3 fs_shutdown=$4
fail=0
complain() { echo "FAIL: $*"; fail=1; }

bash "$here/make_tree.sh" "$work/tree" 5
sed -i 's/"Manager": "studio-manager", //' "$work/tree/conf.json"
grep -q Manager "$work/tree/conf.json" && { echo "the tree still names a manager"; exit 1; }
truncate -s 64M "$work/disk.img"
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$work/disk.img"
device=$(losetup -f --show "$work/disk.img" 2>"$work/losetup.err") ||
  { echo "skipped: no loop device: $(cat "$work/losetup.err")"; exit 77; }
trap 'umount /etc 2>/dev/null; losetup -d "$device"' EXIT
mount_disk() { mount -t ext4 -o commit=1,noauto_da_alloc "$device" /etc; }
mount_disk || { echo "skipped: cannot mount ext4 from a loop device"; exit 77; }

listing() { (cd "$1" && find . -printf '%P %y\n' | sort && find . -type f -exec sha256sum {} + | sort); }
listing "$work/tree" >"$work/expected"

notice="<5> Moved /etc/sonorel aside to /etc/sonorel.old: it names no Manager"
# The run looks the account up before its first step: this /etc has one.
account_id=$(sandbox_free_id)
# An empty sonorel.old is replaced; a missing one is created.
cuts=0
for old in missing empty; do
  for round in 1 2 3; do
    what="$old sonorel.old, round $round"
    find /etc -mindepth 1 -delete
    cp -a "$work/tree" /etc/sonorel
    printf 'root:x:0:0::/root:/bin/sh\nsonorel:x:%s:%s::/nonexistent:/usr/sbin/nologin\n' "$account_id" "$account_id" >/etc/passwd
    printf 'root:x:0:\nsonorel:x:%s:\n' "$account_id" >/etc/group
    [ "$old" = empty ] && mkdir /etc/sonorel.old
    sync -f /etc
    status=0
    "$binary" /nonexistent-old /nonexistent-new >"$work/out" || status=$?
    "$fs_shutdown" /etc
    umount /etc
    mount_disk
    cuts=$((cuts + 1))
    [ "$status" = 0 ] || complain "$what: exit $status: $(cat "$work/out")"
    [ "$(cat "$work/out")" = "$notice" ] || complain "$what: printed $(cat "$work/out")"
    if [ -e /etc/sonorel ]; then
      complain "$what: /etc/sonorel is back after the cut"
    elif [ ! -d /etc/sonorel.old ]; then
      complain "$what: /etc/sonorel.old is missing after the cut"
    else
      listing /etc/sonorel.old | diff "$work/expected" - >"$work/diff" ||
        complain "$what: the moved folder differs: $(head -n 6 "$work/diff")"
    fi
  done
done
echo "power cuts right after a move aside: $cuts"
exit "$fail"
