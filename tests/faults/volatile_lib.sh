# Shared by the tests over the volatile-cache disk (sourced; needs $work and
# $volatile, the volatile_disk program): an ext4 on a loop device on the
# model's /disk.img, cuts taken while it runs, and the after-power images
# made from each cut, mounted one at a time.
#
#   volatile_need_tools              exits 77 ("skipped") without /dev/fuse,
#                                    losetup, mkfs.ext4 or e2fsck
#   volatile_base IMAGE              a fresh 64 MiB ext4 with 4 KiB blocks
#   volatile_start BASE              the model over BASE, a buffered loop
#                                    device on it ($volatile_device); the
#                                    cuts go to $work/cuts
#   volatile_control COMMAND         a line for the model's /control
#   volatile_stop                    the loop device and the model gone
#   volatile_abandon                 the same on the way out, quietly
#   volatile_images CUT JUDGE...     runs JUDGE... DEVICE WHAT for each
#                                    after-power image of CUT, its loop
#                                    device attached
#
# VOLATILE_SEEDS (default 2) is the number of "subset" images per cut.

volatile_need_tools() {
  local tool
  [ -c /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 77; }
  for tool in losetup mkfs.ext4 e2fsck; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
  done
}

volatile_modes() {
  local seed
  echo "drop 0"
  echo "prefix 1"
  for ((seed = 1; seed <= ${VOLATILE_SEEDS:-2}; ++seed)); do echo "subset $seed"; done
  echo "subset+torn 1"
  echo "prefix+torn 2"
}

volatile_base() {
  truncate -s 64M "$1"
  mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$1"
}

volatile_start() {
  local base=$1 i
  volatile_base_image=$base
  volatile_mount=$work/volatile-fuse
  rm -rf "$work/cuts" && mkdir -p "$work/cuts" "$volatile_mount"
  "$volatile" serve "$base" "$work/cuts" "$volatile_mount" >/dev/null 2>"$work/volatile.err" &
  volatile_pid=$!
  for ((i = 0; i < 100; ++i)); do
    [ -e "$volatile_mount/status" ] && break
    sleep 0.05
  done
  [ -e "$volatile_mount/status" ] || { echo "the model did not start: $(cat "$work/volatile.err")"; return 1; }
  # Buffered: the block layer's flush requests then arrive as FSYNCs.
  volatile_device=$(losetup -f --show --direct-io=off "$volatile_mount/disk.img")
}

volatile_control() { echo "$*" >"$volatile_mount/control"; }

volatile_status() { cat "$volatile_mount/status"; }

volatile_stop() {
  local pid=$volatile_pid
  volatile_pid=
  losetup -d "$volatile_device"
  # A detach waits for whoever still has the device open (udev's probe of
  # a new device, say); then the image is busy a moment longer.
  local tries
  for ((tries = 0; tries < 100; ++tries)); do
    umount "$volatile_mount" 2>/dev/null && break
    sleep 0.05
  done
  [ "$tries" -lt 100 ] || umount "$volatile_mount"
  wait "$pid" || { echo "the model failed: $(cat "$work/volatile.err")"; return 1; }
}

# A model left running would hold the mount namespace, and its mount, for
# good.
volatile_abandon() {
  [ -n "${volatile_pid:-}" ] || return 0
  losetup -d "$volatile_device" 2>/dev/null || true
  umount -l "$volatile_mount" 2>/dev/null || true
  kill "$volatile_pid" 2>/dev/null || true
  wait "$volatile_pid" 2>/dev/null || true
  volatile_pid=
}

# torn_superblock is set when the image tore block 0, which holds ext4's
# superblock, written in place: any program's file system is then
# unmountable until e2fsck repairs it, whatever the program did.
volatile_images() {
  local cut=$1 mode seed device torn
  shift
  while read -r mode seed; do
    "$volatile" image "$volatile_base_image" "$cut" "$mode" "$seed" "$work/after.img" >"$work/torn" ||
      { complain "${cut##*/}: no image $mode $seed"; continue; }
    torn_superblock=
    torn=$(cat "$work/torn")
    case $torn in "torn block 0 "*) torn_superblock=1 ;; esac
    device=$(losetup -f --show "$work/after.img")
    "$@" "$device" "${cut##*/} $mode $seed${torn:+ ($torn)}"
    losetup -d "$device"
  done < <(volatile_modes)
}
