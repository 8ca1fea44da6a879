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
#   volatile_run MOUNT UMOUNT STRIDE COMMAND...
#                                    COMMAND (its output in $work/out) on
#                                    the model over $work/base.img, mounted
#                                    by MOUNT DEVICE; cut at every flush and
#                                    every STRIDE-th write (0: no cut) and
#                                    after it; $run_writes, $run_flushes
#   judge_cuts JUDGE                 every cut of the last run as images,
#                                    each judged by JUDGE DEVICE WHAT with
#                                    a verdict of its own, and counted
#   mount_image DEVICE MOUNT WHAT    MOUNT DEVICE, or false (and counted)
#   fsck_image DEVICE WHAT           e2fsck -fn finds nothing
#   exited WHAT                      was the cut after the run's exit?
#   volatile_mark, volatile_since_mark, volatile_summary LABEL
#                                    the counts since a mark, and in all
#
# VOLATILE_SEEDS (default 2) is the number of "subset" images per cut.

cuts=0 images=0 failed=0 torn_superblocks=0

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

# Every cut's name carries the label in force: "run" while the tool runs,
# "exited" once it has returned 0.
exited() { case $1 in *.exited" "*) return 0 ;; *) return 1 ;; esac; }

mount_image() {
  local device=$1 mount=$2 what=$3
  "$mount" "$device" 2>/dev/null && return 0
  if [ -n "$torn_superblock" ]; then
    torn_superblocks=$((torn_superblocks + 1))
  else
    complain "$what: the image does not mount"
  fi
  return 1
}

fsck_image() {
  e2fsck -fn "$1" >"$work/fsck" 2>&1 ||
    complain "$2: e2fsck: $(grep -v '^e2fsck [0-9]' "$work/fsck" | head -n 3)"
}

# Runs JUDGE DEVICE WHAT with faults_fail cleared, so that each image's
# verdict is its own, and tallies it.
judge_counted() {
  local judge=$1 device=$2 what=$3 earlier=$faults_fail
  faults_fail=0
  images=$((images + 1))
  "$judge" "$device" "$what"
  [ "$faults_fail" = 0 ] || failed=$((failed + 1))
  faults_fail=$((earlier | faults_fail))
}

judge_cuts() {
  local judge=$1 cut
  for cut in "$work"/cuts/*; do
    cuts=$((cuts + 1))
    volatile_images "$cut" judge_counted "$judge"
  done
}

# The cuts are taken only while the command runs and after it has returned.
volatile_run() {
  local mount=$1 umount=$2 stride=$3 status=0
  shift 3
  volatile_start "$work/base.img"
  "$mount" "$volatile_device"
  volatile_control "label run"
  if [ "$stride" != 0 ]; then
    volatile_control "flushes on"
    volatile_control "writes $stride"
  fi
  # No awk here: with /etc as the image, its alternatives link is gone.
  local start_writes start_flushes
  read -r _ start_writes _ start_flushes _ <"$volatile_mount/status"
  "$@" || status=$?
  read -r _ run_writes _ run_flushes _ <"$volatile_mount/status"
  run_writes=$((run_writes - start_writes)) run_flushes=$((run_flushes - start_flushes))
  [ "$status" = 0 ] || complain "run on the model: exit $status: $(head -n 3 "$work/out")"
  volatile_control "label exited"
  volatile_control cut
  "$umount"
  volatile_stop
}

volatile_mark() { mark_cuts=$cuts mark_images=$images mark_failed=$failed; }
volatile_since_mark() {
  echo "$((cuts - mark_cuts)) cuts, $((images - mark_images)) images, $((failed - mark_failed)) failed"
}
volatile_summary() {
  echo "$1: $cuts cuts, $images images judged, $((images - failed)) passed, $failed failed;" \
    "$torn_superblocks more tore the superblock and did not mount; ${SECONDS}s"
}
