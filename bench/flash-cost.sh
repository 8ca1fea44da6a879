#!/usr/bin/env bash
# What one upgrade of a 300-stream tree costs each file system that device
# flash carries: the checkpoints (f2fs) or commits (ext4: journal
# transactions; UBIFS: the master node's commit number), the flush requests
# and the KiB that reach the device, and the ratios against ext4's against
# the targets. The file systems are those of tests/faults/powercut-disk.sh
# (f2fs and UBIFS only where the kernel has them: the emulated ARM machine
# of scripts/test-vm.sh). Needs root.
#
#   bench/flash-cost.sh BINARY FS_SHUTDOWN [STREAMS]
#
# Targets (reported, not enforced: they need a cheaper order of the
# tool's folder flushes): on f2fs at most one checkpoint per side of the
# fence plus the syncfs's, 3; f2fs's KiB written at most twice ext4's.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
faults=$here/../tests/faults
binary=$(realpath "$1") FS_SHUTDOWN=$(realpath "$2") streams=${3:-300}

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
  echo "| file system | run | documents stored | checkpoints or commits | flushes | KiB written | KiB / ext4's tool |"
  echo "| --- | --- | --- | --- | --- | --- | --- |"
  awk -F'\t' '
    { row[NR] = $0 }
    $1 == "ext4" { base[$2] = $6 }
    END {
      for (i = 1; i <= NR; ++i) {
        split(row[i], f, "\t")
        ratio = (base["tool"] > 0 && f[6] != "?") ? sprintf("%.2f", f[6] / base["tool"]) : "?"
        printf "| %s | %s | %s | %s %s | %s | %s | %s |\n", f[1], f[2], f[3], f[4], f[7], f[5], f[6], ratio
        if (f[1] == "f2fs" && f[2] == "tool") { cp = f[4]; kib = f[6] }
      }
      if (cp != "") {
        printf "f2fs checkpoints of the tool: %s, target at most 3: %s\n", cp, cp <= 3 ? "met" : "not met"
        if (base["tool"] > 0)
          printf "f2fs KiB written / ext4'\''s: %.2f, target at most 2: %s\n", kib / base["tool"], kib / base["tool"] <= 2 ? "met" : "not met"
      }
    }' "$results"
  exit "$failed"
fi

# One file system, in a sandbox of its own.
. "$faults/lib.sh"
. "$faults/powercut-disk.sh"
faults_enter_sandbox "$@"
disk_setup "$FLASH_COST_FS" >&2
bash "$faults/make_tree.sh" "$work/tree" "$streams"

# Prints the row of WHAT from the counters before and after it.
row() {
  awk -v fs="$FLASH_COST_FS" -v what="$1" -v stored="$stored" -v before="$2" -v after="$3" 'BEGIN {
    n = split(before, b, /[ ,]+/); split(after, a, /[ ,]+/)
    for (i = 1; i <= n; ++i) if (b[i] ~ /^[0-9]+$/ && a[i] ~ /^[0-9]+$/) d[i] = a[i] - b[i]; else d[i] = "?"
    printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", fs, what, stored, d[2], d[4], d[6], b[1]
  }'
}

reset_tree "$work/tree"
sync -f "$conf"
before=$(disk_counters)
"$binary" /nonexistent-old /nonexistent-new >"$work/out" ||
  { echo "flash-cost: the upgrade on $FLASH_COST_FS failed: $(cat "$work/out")" >&2; exit 1; }
after=$(disk_counters)
# The documents whose content, mode or owner the run changed.
snapshot "$work/tree" >"$work/tree.snap"
snapshot "$conf" | comm -13 "$work/tree.snap" - | awk -F'\t' '$2 == "f" { print $1 }' >"$work/stored"
stored=$(wc -l <"$work/stored")
row tool "$before" "$after"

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
  reset_tree "$work/tree"
  sync -f "$conf"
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
