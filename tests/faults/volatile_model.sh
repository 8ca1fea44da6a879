#!/usr/bin/env bash
# Checks the volatile-cache disk against a program whose durability is known:
# it replaces six files one at a time (temporary file, write, rename), with
# or without an fsync of the file and of the folder. Cut at every flush and
# at every second write, the disk must lose a replacement that had returned
# when the program flushes nothing or only the files, and never when it
# flushes both; e2fsck finds every image clean once its journal is
# replayed. With only the folder flushed, ext4 itself writes the data out
# at the rename (auto_da_alloc), so what is lost then is only reported.
# Most of those losses are the page cache's, which any disk shows; that the
# disk itself forgets shows with writes that reach it at once (O_DIRECT
# over the files' own blocks): lost until an fsync, kept after one.
#
#   volatile_model.sh BINARY VOLATILE_DISK
set -euo pipefail
here=$(dirname "$(realpath "$0")")
volatile=$(realpath "$2")
. "$here/lib.sh"
. "$here/volatile_lib.sh"
faults_enter_sandbox "$@"

volatile_need_tools
# One random subset per cut is enough to tell a disk that forgets.
: "${VOLATILE_SEEDS:=1}"
mnt=$work/mnt
mkdir -p "$mnt"
leave() {
  local status=$?
  umount "$mnt" 2>/dev/null || true
  volatile_abandon
  exit "$status"
}
trap leave EXIT

version() { { yes "$1 $2" || :; } | head -c "$3"; }

volatile_base "$work/base.img"
device=$(losetup -f --show "$work/base.img" 2>"$work/losetup.err") ||
  { echo "skipped: no loop device: $(cat "$work/losetup.err")"; exit 77; }
mount -t ext4 "$device" "$mnt"
for i in 1 2 3 4 5 6; do version old "$i" 12000 >"$mnt/f$i"; done
umount "$mnt"
losetup -d "$device"
for i in 1 2 3 4 5 6; do
  version old "$i" 12000 | sha256sum | cut -d' ' -f1 >"$work/old$i"
  version new "$i" 20000 | sha256sum | cut -d' ' -f1 >"$work/new-replace$i"
  { version new "$i" 8192; version old "$i" 12000 | tail -c +8193; } |
    sha256sum | cut -d' ' -f1 >"$work/new-overwrite$i"
done

# Each replacement that returns is named in the later cuts: "stepN".
replace_all() {
  local file_sync=$1 folder_sync=$2 i
  for i in 1 2 3 4 5 6; do
    version new "$i" 20000 >"$mnt/.f$i.tmp"
    [ "$file_sync" = 0 ] || sync "$mnt/.f$i.tmp"
    mv "$mnt/.f$i.tmp" "$mnt/f$i"
    [ "$folder_sync" = 0 ] || sync "$mnt"
    volatile_control "label step$i"
  done
}

# The first two blocks of each file, in place and past the page cache.
overwrite_all() {
  local file_sync=$1 flags=notrunc i
  [ "$file_sync" = 0 ] || flags=notrunc,fsync
  for i in 1 2 3 4 5 6; do
    version new "$i" 8192 |
      dd of="$mnt/f$i" bs=4096 count=2 iflag=fullblock oflag=direct conv="$flags" status=none
    volatile_control "label step$i"
  done
}

judge() {
  local device=$1 what=$2 returned=0 j now lost= odd=
  case $what in *.step*) returned=${what#*.step} returned=${returned%% *} ;; esac
  if ! mount -t ext4 "$device" "$mnt" 2>/dev/null; then
    if [ -n "$torn_superblock" ]; then
      torn_superblocks=$((torn_superblocks + 1))
    else
      complain "$variant, $what: the image does not mount"
    fi
    return
  fi
  for j in 1 2 3 4 5 6; do
    now=$(sha256sum <"$mnt/f$j" | cut -d' ' -f1) || now=missing
    if [ "$now" != "$(cat "$work/new-$how$j")" ]; then
      [ "$j" -le "$returned" ] && lost=1
      [ "$now" = "$(cat "$work/old$j")" ] || odd=1
    fi
  done
  umount "$mnt"
  e2fsck -fn "$device" >"$work/fsck" 2>&1 ||
    complain "$variant, $what: e2fsck: $(grep -v '^e2fsck [0-9]' "$work/fsck" | head -n 3)"
  images=$((images + 1))
  [ -z "$lost" ] || losing=$((losing + 1))
  [ -z "$odd" ] || odd_images=$((odd_images + 1))
  # Two blocks overwritten in place may land one without the other; a
  # rename may not.
  [ "$how" = replace ] || odd=
  if [ "$expect" = keeps ] && [ -n "$lost$odd" ]; then
    complain "$variant, $what: a file is not new though its step returned, or neither old nor new"
  fi
}

torn_superblocks=0
all_images=0
# variant, how (replace: temporary file and rename; overwrite: in place),
# fsync of the file, fsync of the folder, what the disk must do (lose in
# some image, keep in every one, or either)
while read -r variant how file_sync folder_sync expect; do
  volatile_start "$work/base.img"
  mount -t ext4 "$volatile_device" "$mnt"
  volatile_control "flushes on"
  volatile_control "writes 2"
  if [ "$how" = replace ]; then
    replace_all "$file_sync" "$folder_sync"
  else
    overwrite_all "$file_sync"
  fi
  volatile_control cut
  umount "$mnt"
  flushes=$(volatile_status | awk '{ print $4 }')
  volatile_stop
  images=0 losing=0 odd_images=0
  for cut in "$work"/cuts/*; do
    volatile_images "$cut" judge
  done
  if [ "$expect" = loses ] && [ "$losing" = 0 ]; then
    complain "$variant: no image of $images lost a step that had returned"
  fi
  echo "$variant: $(ls "$work/cuts" | wc -l) cuts, $flushes flushes, $images images," \
    "$losing losing a step that had returned, $odd_images with a file neither old nor new"
  all_images=$((all_images + images))
done <<'TABLE'
no-fsync replace 0 0 loses
file-fsync-only replace 1 0 loses
folder-fsync-only replace 0 1 either
both replace 1 1 keeps
direct overwrite 0 0 loses
direct-fsync overwrite 1 0 keeps
TABLE
echo "$all_images images judged; $torn_superblocks more tore the superblock and did not mount"
exit "$faults_fail"
