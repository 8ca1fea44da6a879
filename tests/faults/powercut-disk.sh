# The disk of a power cut test (sourced after lib.sh, inside the sandbox):
# the configuration folder $conf on a file system that can lose power.
#
#   disk_setup FS      mounts a fresh FS at $conf or exits 77 (skipped):
#                      ext4 or f2fs on a loop device, ubifs on a UBI volume
#                      of a simulated NAND chip (nandsim)
#   disk_cut_kinds     the ways a cut goes on FS (cut_env takes each)
#   cut_env K KIND     sets cut_settings: the FAULT_ settings that cut the
#                      power before call K
#   cut_now [KIND]     cuts the power at once
#   power_back         lets the kernel forget what the medium lacks and
#                      mounts what it holds (f2fs: checked by fsck first)
#   disk_counters      "checkpoints|commits N, flushes N, written N KiB"
#   disk_reset_etc T   with the disk at a root's etc: T as its sonorel/
#
# FS_SHUTDOWN (the fs_shutdown program) must be set for ext4 and f2fs.
# disk_ext4_size (default 64M) and disk_ext4_mkfs (more mkfs.ext4 options)
# size and shape the ext4; disk_nand_mib (64 or 256, default 64) the chip.

disk_fs=

disk_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
  done
}

disk_setup() {
  disk_fs=$1
  mkdir -p "$conf"
  case $disk_fs in
    ext4 | f2fs) disk_setup_loop ;;
    ubifs) disk_setup_ubi ;;
    *) echo "unknown file system $disk_fs (ext4, f2fs or ubifs)" >&2; exit 2 ;;
  esac
  rmdir "$conf/lost+found" 2>/dev/null || true
}

disk_setup_loop() {
  disk_need losetup "mkfs.$disk_fs"
  if [ "$disk_fs" = ext4 ]; then
    truncate -s "${disk_ext4_size:-64M}" "$work/disk.img"
    mkfs.ext4 -q -F ${disk_ext4_mkfs:-} -E lazy_itable_init=0,lazy_journal_init=0 "$work/disk.img"
    # commit=1, noauto_da_alloc: only what the tool flushed is safe.
    disk_options=commit=1,noauto_da_alloc
  else
    disk_need fsck.f2fs
    grep -qw f2fs /proc/filesystems || modprobe f2fs 2>/dev/null ||
      { echo "skipped: this kernel has no f2fs"; exit 77; }
    # Smaller ones keep too few segments free for the 300-stream tree.
    truncate -s 256M "$work/disk.img"
    mkfs.f2fs -q -f "$work/disk.img" >/dev/null
    disk_options=defaults
  fi
  device=$(losetup -f --show "$work/disk.img" 2>"$work/losetup.err") ||
    { echo "skipped: no loop device: $(cat "$work/losetup.err")"; exit 77; }
  trap 'umount "$conf" 2>/dev/null; losetup -d "$device"' EXIT
  disk_mount || { echo "skipped: cannot mount $disk_fs from a loop device"; exit 77; }
}

# One chip of 64 (or 256) MiB, 2 KiB pages, 128 KiB erase blocks; the boot's
# own nandsim (default geometry) goes first. The volume is ubi0:conf, id 0.
# UBIFS sizes its journal by the volume: 12 MiB on 256 MiB (its mount says
# so), less on 64 MiB, where a 3,000-stream upgrade fills it and UBIFS
# commits on its own (once, where 256 MiB shows none).
disk_setup_ubi() {
  disk_need ubiattach ubidetach ubimkvol
  local module
  grep -qw ubifs /proc/filesystems || modprobe ubifs 2>/dev/null ||
    { echo "skipped: this kernel has no UBIFS"; exit 77; }
  module=$(find "/lib/modules/$(uname -r)" -name 'nandsim.ko*' 2>/dev/null | head -1)
  [ -n "$module" ] || { echo "skipped: this kernel has no nandsim"; exit 77; }
  [ -e /sys/class/ubi/ubi0 ] && { echo "skipped: ubi0 is in use"; exit 77; }
  if [ -d /sys/module/nandsim ]; then
    rmmod nandsim || { echo "skipped: nandsim is in use"; exit 77; }
  fi
  local chip=0xa2
  [ "${disk_nand_mib:-64}" = 256 ] && chip=0xaa
  insmod "$module" first_id_byte=0x20 second_id_byte=$chip third_id_byte=0x00 \
    fourth_id_byte=0x15 || modprobe nandsim first_id_byte=0x20 second_id_byte=$chip \
    third_id_byte=0x00 fourth_id_byte=0x15 || { echo "skipped: cannot load nandsim"; exit 77; }
  disk_mtd=$(awk -F: '/"NAND simulator/ { sub(/^mtd/, "", $1); print $1; exit }' /proc/mtd)
  trap 'umount "$conf" 2>/dev/null; ubidetach -d 0 >/dev/null 2>&1; rmmod nandsim' EXIT
  ubiattach -d 0 -m "$disk_mtd" >/dev/null
  ubimkvol /dev/ubi0 -n 0 -N conf -m >/dev/null
  mountpoint -q /sys/kernel/debug || mount -t debugfs debugfs /sys/kernel/debug
  disk_ro_error=/sys/kernel/debug/ubifs/ubi0_0/ro_error
  disk_mount || { echo "skipped: cannot mount UBIFS on nandsim"; exit 77; }
  [ -w "$disk_ro_error" ] || { echo "skipped: no $disk_ro_error"; exit 77; }
}

disk_mount() {
  case $disk_fs in
    ubifs) mount -t ubifs ubi0:conf "$conf" ;;
    *) mount -t "$disk_fs" -o "$disk_options" "$device" "$conf" ;;
  esac
}

disk_cut_kinds() {
  case $disk_fs in
    ext4) echo nosync ;;
    f2fs) echo nosync checkpoint metaflush ;;
    ubifs) echo ro_error wbuf ;;
  esac
}

# UBIFS's journal heads keep a NAND page each in memory until it fills or
# their timer (3-5 s) writes it: a "wbuf" cut lets the timer run first.
disk_wbuf_wait=6

# Sets cut_settings to the FAULT_ settings that cut the power before call K.
# UBIFS has no shutdown: its ro_error switch stops every later write to the
# medium (nothing more is flushed, each write fails), then the tool is killed.
cut_env() {
  local k=$1 kind=${2:-nosync}
  case $kind in
    ro_error) cut_settings=(FAULT_EXEC_AT="$k" FAULT_EXEC="echo 1 >$disk_ro_error" FAULT_KILL_AT="$k") ;;
    wbuf) cut_settings=(FAULT_EXEC_AT="$k" FAULT_EXEC="sleep $disk_wbuf_wait; echo 1 >$disk_ro_error" FAULT_KILL_AT="$k") ;;
    nosync) cut_settings=(FAULT_CUT_AT="$k") ;;
    *) cut_settings=(FAULT_CUT_AT="$k" FAULT_CUT_KIND="$kind") ;;
  esac
}

cut_now() {
  local kind=${1:-nosync}
  case $disk_fs in
    ubifs)
      [ "$kind" = wbuf ] && sleep "$disk_wbuf_wait"
      echo 1 >"$disk_ro_error" ;;
    *) "$FS_SHUTDOWN" "$conf" "$kind" ;;
  esac
}

power_back() {
  umount "$conf"
  case $disk_fs in
    f2fs)
      fsck.f2fs --dry-run "$device" >"$work/fsck.log" 2>&1 ||
        complain "fsck.f2fs after a cut: $(tail -n 3 "$work/fsck.log")" ;;
    ubifs)
      ubidetach -d 0 >/dev/null
      ubiattach -d 0 -m "$disk_mtd" >/dev/null ;;
  esac
  disk_mount
}

# With the disk at a root's etc ($conf): TREE as the earlier configuration
# on it, no kept set or moved-aside folder, and the root's own account files.
disk_reset_etc() {
  rm -rf "$conf/sonorel" "$conf/sonorel.earlier" "$conf/sonorel.old" "$conf"/.sonorel.earlier.*
  cp -a "$1" "$conf/sonorel"
  chown -R root:root "$conf/sonorel"
  printf 'root:x:0:0::/root:/bin/sh\nsonorel:x:%s:%s::/:/bin/false\n' \
    "$sonorel_uid" "$sonorel_uid" >"$conf/passwd"
  printf 'root:x:0:\nsonorel:x:%s:\n' "$sonorel_uid" >"$conf/group"
  sync -f "$conf"
}

# "commits N, flushes N, written N KiB" so far: ext4's journal transactions
# or f2fs's checkpoints (the debugfs status of this device, "checkpoints"),
# the flush requests and KiB the block device counts; on UBIFS the commit
# number of the last master node (LEB 1 of the volume) and no flushes or
# bytes, which no counter shows.
disk_counters() {
  local dev=${device:-} kind
  dev=${dev#/dev/}
  mountpoint -q /sys/kernel/debug || mount -t debugfs debugfs /sys/kernel/debug
  case $disk_fs in
    ext4)
      kind="commits $(awk '/transactions/ { print $1; exit }' /proc/fs/jbd2/"$dev"-*/info)" ;;
    f2fs)
      kind="checkpoints $(awk -v dev="$dev" '
          /^=====\[ partition info/ { mine = index($0, "(" dev ")") > 0 }
          mine && /^CP calls:/ { print $3; exit }' /sys/kernel/debug/f2fs/status)" ;;
    ubifs)
      # Master nodes: magic 0x06101831, node type 7, cmt_no at byte 32.
      dd if=/dev/ubi0_0 bs="$(cat /sys/class/ubi/ubi0_0/usable_eb_size)" skip=1 count=1 2>/dev/null |
        od -An -v -tu1 -w2048 | awk '
          $1 == 49 && $2 == 24 && $3 == 16 && $4 == 6 && $21 == 7 {
            n = 0; for (i = 40; i >= 33; --i) n = n * 256 + $i
            if (n > last) last = n
          }
          END { printf "commits %d, flushes ?, written ? KiB\n", last }'
      return ;;
  esac
  awk -v kind="$kind" '{ printf "%s, flushes %d, written %d KiB\n", kind, $16, $7 / 2 }' "/sys/block/$dev/stat"
}
