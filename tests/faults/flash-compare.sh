#!/usr/bin/env bash
# The same upgrade on each file system of tests/faults/powercut-disk.sh
# (ext4, f2fs, UBIFS) comes out the same: the exit status, the lines
# printed, every entry's bytes, mode and owner after the run, and the
# stores in order with their bytes. Each file system makes the temporary
# files durable its own way; none of that may show in the outcome. Trees of
# 7 and of 300 streams. Skipped unless two of them can be set up.
#
#   flash-compare.sh BINARY SHIM FS_SHUTDOWN
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2") FS_SHUTDOWN=$(realpath "$3")

if [ -z "${FLASH_COMPARE_FS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
  outcomes=$(mktemp -d)
  trap 'rm -rf "$outcomes"' EXIT
  measured=() failed=0
  for fs in ext4 f2fs ubifs; do
    status=0
    mkdir "$outcomes/$fs"
    FLASH_COMPARE_FS=$fs FLASH_COMPARE_OUT=$outcomes/$fs bash "$0" "$@" || status=$?
    case $status in
      0) measured+=("$fs") ;;
      77) echo "$fs: not here" ;;
      *) echo "FAIL: the runs on $fs: status $status"; failed=1 ;;
    esac
  done
  [ "${#measured[@]}" -ge 2 ] || { echo "skipped: fewer than two of ext4, f2fs and UBIFS here"; exit 77; }
  base=${measured[0]}
  for fs in "${measured[@]:1}"; do
    for tree in typical large; do
      for part in status out final.snap stores; do
        diff "$outcomes/$base/$tree.$part" "$outcomes/$fs/$tree.$part" >"$outcomes/diff" || {
          echo "FAIL: $tree tree: $part on $fs differs from $base: $(head -n 6 "$outcomes/diff")"
          failed=1
        }
      done
    done
  done
  echo "outcomes compared: ${measured[*]}; $(wc -l <"$outcomes/$base/typical.final.snap") and" \
    "$(wc -l <"$outcomes/$base/large.final.snap") entries, $(wc -l <"$outcomes/$base/typical.stores") and" \
    "$(wc -l <"$outcomes/$base/large.stores") stores"
  exit "$failed"
fi

# One file system, in a sandbox of its own.
. "$here/lib.sh"
. "$here/powercut-disk.sh"
faults_enter_sandbox "$@"
disk_setup "$FLASH_COMPARE_FS"
for tree in typical large; do
  bash "$here/make_tree.sh" "$work/$tree" "$([ "$tree" = typical ] && echo 7 || echo 300)"
  prepare_reference "$work/$tree"
  [ "$faults_fail" = 0 ] || exit 1
  # The run recorded by the shim: its status, its lines and what it left.
  run_tool
  cp "$work/status" "$FLASH_COMPARE_OUT/$tree.status"
  cp "$work/out" "$FLASH_COMPARE_OUT/$tree.out"
  snapshot "$conf" >"$FLASH_COMPARE_OUT/$tree.final.snap"
  cmp -s "$work/final.snap" "$FLASH_COMPARE_OUT/$tree.final.snap" ||
    { echo "FAIL: two runs of the $tree tree on $FLASH_COMPARE_FS differ"; exit 1; }
  cp "$work/stores" "$FLASH_COMPARE_OUT/$tree.stores"
done
