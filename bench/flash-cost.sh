#!/usr/bin/env bash
# What one upgrade of a 300- and of a 3,000-stream tree costs each file
# system that device flash carries: the checkpoints (f2fs) or commits (ext4:
# journal transactions; UBIFS: the master node's commit number), the flush
# requests and the KiB that reach the device, and the ratios against
# ext4's, checked against the targets. The file systems are those of
# tests/faults/powercut-disk.sh (f2fs and UBIFS only where the kernel has
# them: the emulated ARM machine of scripts/test-vm.sh). The documents'
# times are made old first, as on a device, so that a read that marks
# access times shows. Needs root.
#
#   bench/flash-cost.sh BINARY FS_SHUTDOWN [STREAMS...]
#
# FLASH_COST_BEFORE names another build of the tool, measured beside it
# (rows "before"). Targets (exit 1 when one is not met): f2fs's KiB at most
# 1.2x ext4's, at most 2 checkpoints and 4 flushes; no commit of UBIFS's
# own; at most 6 flushes on ext4 (300 streams: at 3,000 a run under
# emulation outlasts ext4's commit interval of 1 s, whose periodic commits
# count too, so there it is only reported).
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
  for fs in ext4 f2fs ubifs; do
    status=0
    FLASH_COST_FS=$fs bash "$0" "$@" >>"$results" || status=$?
    case $status in
      0) ;;
      77) echo "$fs: not measured here" ;;
      *) echo "$fs: FAILED (status $status)"; failed=1 ;;
    esac
  done
  echo "| file system | streams | run | documents stored | checkpoints or commits | flushes | KiB written | KiB / ext4's tool |"
  echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
  awk -F'\t' '
    { row[NR] = $0 }
    $1 == "ext4" { base[$2, $3] = $7 }
    END {
      for (i = 1; i <= NR; ++i) {
        split(row[i], f, "\t")
        b = base[f[2], "tool"]
        ratio = (b > 0 && f[7] != "?") ? sprintf("%.2f", f[7] / b) : "?"
        printf "| %s | %s | %s | %s | %s %s | %s | %s | %s |\n", f[1], f[2], f[3], f[4], f[5], f[8], f[6], f[7], ratio
      }
    }' "$results"
  awk -F'\t' -f "$here/flash-targets.awk" "$results" || failed=1
  exit "$failed"
fi

# One file system, in a sandbox of its own.
. "$faults/lib.sh"
. "$faults/powercut-disk.sh"
faults_enter_sandbox "$@"
# ext4 as the power cut tests make it, with room for 3,000 streams.
disk_ext4_size=256M
disk_setup "$FLASH_COST_FS" >&2

# A fresh earlier tree whose times are old, on storage.
reset_old() {
  reset_tree "$work/tree"
  find "$conf" -exec touch -h -d '2001-01-01 00:00:00' {} +
  sync -f "$conf"
}

# One run of the tool BUILD as row WHAT.
measure() {
  reset_old
  before=$(disk_counters)
  "$1" /nonexistent-old /nonexistent-new >"$work/out" ||
    { echo "flash-cost: the upgrade on $FLASH_COST_FS failed: $(cat "$work/out")" >&2; exit 1; }
  after=$(disk_counters)
  row "$2" "$before" "$after"
}

for streams in $sizes; do
rm -rf "$work/tree"
bash "$faults/make_tree.sh" "$work/tree" "$streams"

# Prints the row of WHAT from the counters before and after it.
row() {
  awk -v fs="$FLASH_COST_FS" -v streams="$streams" -v what="$1" -v stored="$stored" -v before="$2" -v after="$3" 'BEGIN {
    n = split(before, b, /[ ,]+/); split(after, a, /[ ,]+/)
    for (i = 1; i <= n; ++i) if (b[i] ~ /^[0-9]+$/ && a[i] ~ /^[0-9]+$/) d[i] = a[i] - b[i]; else d[i] = "?"
    printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", fs, streams, what, stored, d[2], d[4], d[6], b[1]
  }'
}

# The documents whose content, mode or owner the run changed.
reset_old
"$binary" /nonexistent-old /nonexistent-new >"$work/out" ||
  { echo "flash-cost: the upgrade on $FLASH_COST_FS failed: $(cat "$work/out")" >&2; exit 1; }
snapshot "$work/tree" >"$work/tree.snap"
snapshot "$conf" | comm -13 "$work/tree.snap" - | awk -F'\t' '$2 == "f" { print $1 }' >"$work/stored"
stored=$(wc -l <"$work/stored")
measure "$binary" tool
[ -z "${FLASH_COST_BEFORE:-}" ] || measure "$(realpath "$FLASH_COST_BEFORE")" before
# The floors cost a process per document: the smallest tree only.
[ "$streams" = "${sizes%% *}" ] || continue

# Floors: the same documents stored by cp and mv with no flush of their own,
# then one syncfs, or one syncfs on each side of the fence (the receive
# documents last), or that with the temporaries made durable by a syncfs
# before the first rename, as the tool does.
rm -rf "$work/final" && cp -a "$conf" "$work/final"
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
      c) cp -p "$work/final/$path" "$conf/$path.floor" ;;
      r) mv "$conf/$path.floor" "$conf/$path" ;;
    esac
  done <"$work/stored"
}
for floor in "one syncfs" "a syncfs per fence side" "temporaries synced, a syncfs per fence side"; do
  reset_old
  before=$(disk_counters)
  case $floor in
    "one syncfs") stores c all; stores r all ;;
    "a syncfs per fence side") stores c early; stores r early; sync -f "$conf"; stores c late; stores r late ;;
    *) stores c all; sync -f "$conf"; stores r early; sync -f "$conf"; stores r late ;;
  esac
  sync -f "$conf"
  after=$(disk_counters)
  row "floor: $floor" "$before" "$after"
done
done
