#!/usr/bin/env bash
# Low descriptor limits: the tool keeps at most a window of temporary files
# open and settles the earliest while it stages on. Over a tree of more
# documents than any window here, with local-play pairs converted and pairs
# reserved but never converted (the stream step's version, held in memory
# and written at the commit, is what gets renamed), each run at a limit must come out
# exactly as the undisturbed upgrade, and a failed check of a temporary
# file written by the local-play step must leave what storing one document
# at a time would have.
#
#   window.sh BINARY SHIM [SHARD COUNT [LIMIT...]]
#
# Every COUNT-th late check from the SHARD-th (default: every one) at each
# hard descriptor LIMIT (default 16 70 100): shards run side by side, each a
# test of its own. The checks come as sync_file_range and close of each
# temporary file in a short period; a shard must try both kinds, so COUNT
# must not share a factor with that period (5 does).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2")
. "$here/lib.sh"
faults_enter_sandbox "$@"

shard=${3:-1} count_of_shards=${4:-1}
limits=${*:5}
limits=${limits:-16 70 100}

reference_tree 150 100
documents=$(wc -l <"$work/stores")

# run_tool at the hard (and soft) descriptor limit LIMIT.
run_at() {
  local limit=$1
  shift
  (
    ulimit -n "$limit"
    run_tool "$@"
  )
}

# The temporary files the local-play step creates come after the last load
# of a receive document. Prints the checks on them as NUMBER:CALL
# (sync_file_range or close).
late_checks() {
  awk -v conf="$conf" "$temporary_awk"'
    FNR == NR {
      if ($2 == "openat" && index($3, conf "/netrecv/") == 1 && !temporary($3) && $4 !~ /^mode:/) last_load = FNR
      next
    }
    FNR > last_load && $2 == "openat" && $4 ~ /^mode:/ && temporary($3) { created[$3] = 1; next }
    ($2 == "sync_file_range" || $2 == "close") && ($3 in created) { print $1 ":" $2 }' "$1" "$1"
}

for limit in $limits; do
  : >"$work/log"
  run_at "$limit" FAULT_LOG="$work/log"
  what="limit $limit"
  [ "$(cat "$work/status")" = 0 ] || complain "$what: exit $(cat "$work/status"): $(head -n 3 "$work/out")"
  [ -s "$work/out" ] && complain "$what: printed: $(head -n 3 "$work/out")"
  snapshot "$conf" | diff "$work/final.snap" - >"$work/diff" ||
    complain "$what: tree differs from an undisturbed upgrade: $(head -n 6 "$work/diff")"
  check_temps_checked "$what" "$work/log"
  # The window must have been smaller than the tree, or the run proves nothing.
  [ "$documents" -gt "$limit" ] || complain "$what: only $documents documents"
  # A reserved place is held in memory (this tree is within the budget)
  # and written when its conversion fills it, in the local-play step, after
  # the last load of a receive document.
  replaced=$(awk -v conf="$conf" "$temporary_awk"'
    FNR == NR {
      if ($2 == "openat" && index($3, conf "/netrecv/") == 1 && !temporary($3) && $4 !~ /^mode:/) last_load = FNR
      next
    }
    FNR > last_load && $2 == "openat" && $4 ~ /^mode:/ && temporary($3) && index($3, conf "/netsend/") == 1 { ++n }
    END { print n + 0 }' "$work/log" "$work/log")
  [ "$replaced" -gt 0 ] || complain "$what: no reserved place is filled by its conversion"
  cp "$work/log" "$work/limit.log"
  checks=$(late_checks "$work/limit.log")
  [ -n "$checks" ] || complain "$what: no check of a temporary file of the local-play step"
  count=0 index=0 kinds=
  for check in $checks; do
    index=$((index + 1))
    [ $(((index - shard) % count_of_shards)) = 0 ] || continue
    k=${check%%:*} kinds+=" ${check#*:}"
    reset_tree "$work/tree"
    : >"$work/log"
    run_at "$limit" FAULT_AT="$k" FAULT_LOG="$work/log"
    what="limit $limit, fault $k ($(awk -v k="$k" '$1 == k && $NF == "injected" { print $2, $3 }' "$work/log"))"
    check_failure_trail "$what"
    check_documents "$what"
    check_blame "$what" "$k"
    (
      ulimit -n "$limit"
      check_recovery "$what"
      exit "$faults_fail"
    ) || faults_fail=1
    count=$((count + 1))
  done
  for kind in sync_file_range close; do
    [[ " $kinds " == *" $kind "* ]] ||
      complain "limit $limit: no fault at a late $kind in shard $shard of $count_of_shards"
  done
  reset_tree "$work/tree"
  echo "limit $limit: $documents documents, $replaced reserved places filled, $count faults at late checks (every $count_of_shards from $shard of $index)"
done
exit "$faults_fail"
