#!/usr/bin/env bash
# Kills a large upgrade with SIGKILL at many points and checks that nothing
# is torn or lost and that a plain run afterwards finishes the upgrade and
# removes the temporary files the killed run left.
#
#   kill.sh BINARY SHIM [STREAMS [POINTS]]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2")
streams=${3:-300} points=${4:-160}
. "$here/lib.sh"
faults_enter_sandbox "$@"

reference_tree "$streams"

# Points spread over the whole run, plus the moments around a few renames:
# just before one (a complete temporary file is left) and just after one
# (the folder not yet flushed).
mapfile -t renames < <(awk '$2 ~ /^rename(at2?)?$/ { print $1 }' "$work/reference.log")
{
  for i in $(seq 0 $((points - 1))); do echo $((1 + i * reference_calls / points)); done
  for r in "${renames[0]}" "${renames[1]}" "${renames[$((${#renames[@]} / 2))]}" "${renames[-1]}"; do
    echo "$r"; echo $((r + 1))
  done
} | sort -n -u >"$work/points"

killed=0 leftovers=0
while read -r k; do
  reset_tree "$work/tree"
  : >"$work/log"
  run_tool FAULT_KILL_AT="$k" FAULT_LOG="$work/log"
  what="kill before call $k ($(awk -v k="$k" '$1 == k { print $2 " " $3 }' "$work/log"))"
  [ "$(cat "$work/status")" = 137 ] || { complain "$what: exit $(cat "$work/status"), not killed"; continue; }
  killed=$((killed + 1))
  check_documents "$what" temps-allowed
  [ "$(count_temps)" = 0 ] || leftovers=$((leftovers + 1))
  check_recovery "$what"
done <"$work/points"

# Kills from outside at moments the shim does not choose.
timed=0 timed_killed=0
for delay in 0.001 0.002 0.003 0.005 0.008 0.012 0.02 0.03 0.05 0.08; do
  reset_tree "$work/tree"
  {
    "$binary" /nonexistent-old /nonexistent-new >"$work/out" & pid=$!
    sleep "$delay"
    kill -KILL "$pid" 2>/dev/null || true
    status=0
    wait "$pid" || status=$?
  } 2>/dev/null
  timed=$((timed + 1))
  [ "$status" = 137 ] && timed_killed=$((timed_killed + 1))
  check_documents "kill after ${delay}s" temps-allowed
  check_recovery "kill after ${delay}s"
done

[ "$killed" -ge "$points" ] || complain "only $killed runs were killed"
[ "$leftovers" -gt 0 ] || complain "no killed run left a temporary file: the sweep went untested"
echo "documents: $(find "$work/tree" -type f | wc -l), calls per run: $reference_calls"
echo "SIGKILL points: $killed at chosen calls ($leftovers left a temporary file), $timed at chosen times ($timed_killed of them before the run ended)"
exit "$faults_fail"
