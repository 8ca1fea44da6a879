#!/usr/bin/env bash
# What one upgrade of a 300- and of a 3,000-stream tree costs each file
# system that device flash carries: the checkpoints (f2fs) or commits (ext4:
# journal transactions; UBIFS: the master node's commit number), the flush
# requests and the KiB that reach the device during the run, the KiB once
# what it left to write back is written too (ext4 writes its metadata in
# place after the journal), and the ratios against ext4's. The file systems
# are those of tests/faults/powercut-disk.sh (f2fs and UBIFS only where the
# kernel has them: the emulated ARM machine of scripts/test-vm.sh), each
# holding the configuration and its kept set as on a device. The documents'
# times are made old first, as on a device, so that a read that marks
# access times shows. Needs root.
#
#   bench/flash-cost.sh BINARY FS_SHUTDOWN [STREAMS...]
#
# FLASH_COST_BEFORE names another build of the tool, measured beside it
# (rows "before"). Row "second upgrade": the same upgrade over a tree whose
# kept set another release made, which it replaces (the steady state of a
# device). Targets (exit 1 when one is not met): f2fs's KiB at most
# 1.2x ext4's (4 KiB blocks), during the run and with the write-back; at
# most 2 checkpoints and 4 flushes, for the second upgrade too, whose KiB
# are at most 1.05x the first's on every file system; no commit of UBIFS's
# own; at most 6 flushes on ext4 (300 streams: at 3,000 a run under emulation outlasts
# ext4's commit interval of 1 s, whose periodic commits count too, so there
# it is only reported).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
faults=$here/../tests/faults
binary=$(realpath "$1") FS_SHUTDOWN=$(realpath "$2")
sizes=${*:3}
sizes=${sizes:-300 3000}

if [ "${FLASH_COST_FS:-}" = "" ]; then
  [ "$(id -u)" = 0 ] || { echo "flash-cost: needs root" >&2; exit 77; }
  results=$(mktemp)
  trap 'rm -f "$results"' EXIT
  failed=0
  for fs in ext4 ext4-1k f2fs ubifs; do
    status=0
    FLASH_COST_FS=$fs bash "$0" "$@" >>"$results" || status=$?
    case $status in
      0) ;;
      77) echo "$fs: not measured here" ;;
      *) echo "$fs: FAILED (status $status)"; failed=1 ;;
    esac
  done
  echo "| file system | streams | run | documents stored | checkpoints or commits | flushes | KiB written | with the write-back | KiB / ext4's tool | with the write-back |"
  echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
  awk -F'\t' '
    function ratio(kib, of) { return (of > 0 && kib != "?") ? sprintf("%.2f", kib / of) : "?" }
    { row[NR] = $0 }
    $1 == "ext4" && $3 == "tool" { base[$2] = $7; settled[$2] = $9 }
    END {
      for (i = 1; i <= NR; ++i) {
        split(row[i], f, "\t")
        printf "| %s | %s | %s | %s | %s %s | %s | %s | %s | %s | %s |\n", f[1], f[2], f[3], f[4], f[5], f[8],
          f[6], f[7], f[9], ratio(f[7], base[f[2]]), ratio(f[9], settled[f[2]])
      }
    }' "$results"
  awk -F'\t' -f "$here/flash-targets.awk" "$results" || failed=1
  exit "$failed"
fi

# One file system, in a sandbox of its own, as a device has it: the disk is
# the folder that holds the configuration (a root's etc), so that the kept
# set shares it and keeping is a link; the tool works there through --root.
. "$faults/lib.sh"
. "$faults/powercut-disk.sh"
faults_enter_sandbox "$@"
root=$work/root
conf=$root/etc
tree=$conf/sonorel
# ext4 as a device's partition has it: 4 KiB blocks. mkfs.ext4 gives an
# image this small 1 KiB blocks (its "small" type), which a document's
# block, the inode tables and the journal pay a quarter of: ext4-1k shows
# that ext4 too. Both with room for 3,000 streams.
disk_ext4_size=256M
case $FLASH_COST_FS in
  ext4) disk_ext4_mkfs="-b 4096 -i 16384" ;;
  ext4-1k) disk_ext4_mkfs="-b 1024 -i 4096" ;;
esac
# A chip whose journal holds a 3,000-stream upgrade.
disk_nand_mib=256
disk_setup "${FLASH_COST_FS%-1k}" >&2
[ "$FLASH_COST_FS" != ubifs ] || dmesg | grep -o 'journal size.*' | tail -1 >&2 || true

# A fresh earlier tree whose times are old, on storage.
reset_old() {
  rm -f "$conf/sonorel.earlier.pack"
  disk_reset_etc "$work/tree"
  find "$tree" -exec touch -h -d '2001-01-01 00:00:00' {} +
  sync -f "$conf"
}

# Runs the tool BUILD once on the earlier tree. A build without --root (an
# earlier one) works at /etc/sonorel, bound to the tree.
run_tool() {
  local status=0
  if "$1" --help 2>/dev/null | grep -q -- --root; then
    "$1" --root "$root" /nonexistent-old /nonexistent-new >"$work/out" || status=$?
  else
    mkdir -p /etc/sonorel && mount --bind "$tree" /etc/sonorel
    "$1" /nonexistent-old /nonexistent-new >"$work/out" || status=$?
    umount /etc/sonorel
  fi
  [ "$status" = 0 ] ||
    { echo "flash-cost: the upgrade on $FLASH_COST_FS failed: $(cat "$work/out")" >&2; exit 1; }
}

# Prints the row of WHAT from the counters before, after it, and after the
# write-back it left (ext4's metadata in place; not UBIFS, whose sync is a
# commit of its own).
row() {
  awk -v fs="$FLASH_COST_FS" -v streams="$streams" -v what="$1" -v stored="$stored" \
      -v before="$2" -v after="$3" -v settled="$4" 'BEGIN {
    n = split(before, b, /[ ,]+/); split(after, a, /[ ,]+/); split(settled, s, /[ ,]+/)
    for (i = 1; i <= n; ++i) if (b[i] ~ /^[0-9]+$/ && a[i] ~ /^[0-9]+$/) d[i] = a[i] - b[i]; else d[i] = "?"
    w = (b[6] ~ /^[0-9]+$/ && s[6] ~ /^[0-9]+$/) ? s[6] - b[6] : "?"
    printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", fs, streams, what, stored, d[2], d[4], d[6], b[1], w
  }'
}

# The counters now, and once what is left to write back is written.
counters_after() {
  after=$(disk_counters)
  settled=$after
  [ "$FLASH_COST_FS" = ubifs ] || { sync -f "$conf"; settled=$(disk_counters); }
}

# One run of the tool BUILD as row WHAT.
measure() {
  reset_old
  before=$(disk_counters)
  run_tool "$1"
  counters_after
  row "$2" "$before" "$after" "$settled"
}

# The steady state of a device: every upgrade after its first finds the
# set the last release made. The earlier tree again, beside a set that
# another release kept of it, which the run replaces.
measure_second() {
  reset_old
  run_tool "$1"
  sed -i 's/"Release": "[^"]*"/"Release": "an-earlier-release"/' "$conf/sonorel.earlier/upgrade"
  rm -rf "$tree"
  cp -a "$work/tree" "$tree"
  chown -R root:root "$tree"
  find "$tree" -exec touch -h -d '2001-01-01 00:00:00' {} +
  sync -f "$conf"
  before=$(disk_counters)
  run_tool "$1"
  counters_after
  row "$2" "$before" "$after" "$settled"
}

for streams in $sizes; do
rm -rf "$work/tree"
bash "$faults/make_tree.sh" "$work/tree" "$streams"

# The documents whose content, mode or owner the run changed.
reset_old
run_tool "$binary"
snapshot "$work/tree" >"$work/tree.snap"
snapshot "$tree" | comm -13 "$work/tree.snap" - | awk -F'\t' '$2 == "f" { print $1 }' >"$work/stored"
stored=$(wc -l <"$work/stored")
measure "$binary" tool
measure_second "$binary" "second upgrade"
if [ -n "${FLASH_COST_BEFORE:-}" ]; then
  measure "$(realpath "$FLASH_COST_BEFORE")" before
  measure_second "$(realpath "$FLASH_COST_BEFORE")" "second upgrade before"
fi
# The floors cost a process per document: the smallest tree only.
[ "$streams" = "${sizes%% *}" ] || continue

# Floors: the same documents stored by cp and mv with no flush of their own,
# then one syncfs, or one syncfs on each side of the fence (the receive
# documents last), or that with the temporaries made durable by a syncfs
# before the first rename, as the tool once did; and one syncfs per side
# with each replaced document first linked into a set, as the tool keeps it,
# or first copied into one file that holds them all (a set that changes no
# earlier inode: what keeping could cost f2fs in another form).
rm -rf "$work/final" && cp -a "$tree" "$work/final"
# Copies (c) or renames (r) the stored documents of the fence's SIDE: early
# (all but the receive documents), late or all.
stores() {
  local how=$1 side=$2 path
  while IFS= read -r path; do
    case $side in
      early) [[ $path == netrecv/* ]] && continue ;;
      late) [[ $path == netrecv/* ]] || continue ;;
    esac
    case $how in
      c) cp -p "$work/final/$path" "$tree/$path.floor" ;;
      r) mv "$tree/$path.floor" "$tree/$path" ;;
      l) mkdir -p "$(dirname "$conf/sonorel.earlier/$path")" && ln "$tree/$path" "$conf/sonorel.earlier/$path" ;;
      p) cat "$tree/$path" >>"$conf/sonorel.earlier.pack" ;;
    esac
  done <"$work/stored"
}
for floor in "one syncfs" "a syncfs per fence side" "temporaries synced, a syncfs per fence side" \
  "links kept, a syncfs per fence side" "one file kept, a syncfs per fence side"; do
  reset_old
  before=$(disk_counters)
  case $floor in
    "one syncfs") stores c all; stores r all ;;
    "a syncfs per fence side") stores c early; stores r early; sync -f "$tree"; stores c late; stores r late ;;
    "links kept"*) stores l all; stores c early; stores r early; sync -f "$tree"; stores c late; stores r late ;;
    "one file kept"*) stores p all; stores c early; stores r early; sync -f "$tree"; stores c late; stores r late ;;
    *) stores c all; sync -f "$tree"; stores r early; sync -f "$tree"; stores r late ;;
  esac
  sync -f "$tree"
  counters_after
  row "floor: $floor" "$before" "$after" "$settled"
done
done
