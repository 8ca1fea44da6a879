#!/usr/bin/env bash
# Legal behaviour of the file system that a careless tool mistakes for the
# end of its work: folder entries without a type (the listing must stat
# them, and so must the sweep of leftover temporary files) and short writes
# (the store must write the rest). Under each, and under both, a whole
# upgrade over a tree with leftovers in every folder must come out exactly
# as an undisturbed one.
#
#   quirks.sh BINARY SHIM
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2")
. "$here/lib.sh"
faults_enter_sandbox "$@"

reference_tree 7

# OPS: one call's name or several, as "fstatat|statx".
calls_of() { awk -v ops="^($1)\$" '$2 ~ ops' "$2" | wc -l; }
reference_writes=$(calls_of write "$work/reference.log")
reference_stats=$(calls_of 'fstatat|statx' "$work/reference.log")

# name, then the FAULT_ settings
quirks=(
  "untyped-entries FAULT_DTYPE_UNKNOWN=1"
  "one-byte-writes FAULT_SHORT_WRITE=1"
  "short-writes FAULT_SHORT_WRITE=7"
  "both FAULT_DTYPE_UNKNOWN=1 FAULT_SHORT_WRITE=7"
)
# An interrupted run's temporary files, one per folder.
leftovers=(
  ".conf.json.00000000000000a1.kbtmp"
  "netsend/.s001.json.00000000000000a2.kbtmp"
  "netrecv/.a-main.json.00000000000000a3.kbtmp"
)
for quirk in "${quirks[@]}"; do
  read -r name settings <<<"$quirk"
  reset_tree "$work/tree"
  for leftover in "${leftovers[@]}"; do printf '{"torn": ' >"$conf/$leftover"; done
  : >"$work/log"
  # shellcheck disable=SC2086 # the settings are words
  run_tool FAULT_LOG="$work/log" $settings
  [ "$(cat "$work/status")" = 0 ] || complain "$name: exit $(cat "$work/status")"
  [ -s "$work/out" ] && complain "$name: printed: $(head -n 3 "$work/out")"
  for leftover in "${leftovers[@]}"; do
    [ -e "$conf/$leftover" ] && complain "$name: leftover $leftover not removed"
  done
  snapshot "$conf" | diff "$work/final.snap" - >"$work/diff" ||
    complain "$name: tree differs from an undisturbed upgrade: $(head -n 6 "$work/diff")"
  # The switch must have reached the tool, or the case proves nothing.
  case $settings in *SHORT_WRITE*)
    [ "$(calls_of write "$work/log")" -gt "$reference_writes" ] ||
      complain "$name: no more writes than undisturbed ($reference_writes)" ;;
  esac
  case $settings in *DTYPE_UNKNOWN*)
    [ "$(calls_of 'fstatat|statx' "$work/log")" -gt "$reference_stats" ] ||
      complain "$name: no more stat calls than undisturbed ($reference_stats)" ;;
  esac
  echo "$name: $(calls_of write "$work/log") writes, $(calls_of 'fstatat|statx' "$work/log") stat calls"
done
echo "undisturbed: $reference_writes writes, $reference_stats stat calls"
exit "$faults_fail"
