#!/usr/bin/env bash
# Fails the k-th file-system call of a multi-document upgrade, for every k
# the run reaches, and checks what each failure leaves behind and that a
# plain run afterwards finishes the upgrade.
#
#   inject.sh BINARY SHIM [SHARD COUNT]
#
# With SHARD and COUNT, only the faults at every COUNT-th call from SHARD on
# (and the pairs that begin at them), so that COUNT tests side by side try
# every call.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2")
shard=${3:-1} count=${4:-1}
. "$here/lib.sh"
faults_enter_sandbox "$@"

reference_tree 7

# The calls of the sweep for leftover temporary files. A tool that sweeps
# each folder in a pass of its own before a step lists it opens that pass
# with the first opendir of the folder in the run: the pass, its readdirs
# and its calls on temporary-looking names are housekeeping. A tool that
# sweeps inside the listing (fdopendir) has no such pass: a failed readdir
# there loses part of the listing, so only its calls on temporary-looking
# names are housekeeping. Whether the tool noticed the failure cannot be
# told from the outcome (a failed last readdir leaves the same tree), hence
# the passes are told apart by how they open the folder. The configuration
# folder itself is never listed for documents: its only pass is a sweep,
# however it is opened (a tool that lists through a descriptor duplicates
# the folder's with fcntl first).
awk -v conf="$conf" "$temporary_awk"'
     $2 == "opendir" { sweep = seen[$3]++ ? "" : $3; if (sweep != "") print $1; next }
     $3 == conf && ($2 == "fcntl" || $2 == "fdopendir") && !swept++ { sweep = conf; print $1; next }
     $3 == conf && $2 == "fdopendir" && sweep == conf { print $1; next }
     ($2 == "fstatat" || $2 == "unlinkat") && temporary($3) { print $1; next }
     sweep != "" && $2 == "readdir" && $3 == sweep { print $1; next }
     { sweep = "" }' "$work/reference.log" >"$work/sweep-calls"
# Telling the passes apart needs the listings in the log.
for folder in "$conf" "$conf/netsend" "$conf/netrecv"; do
  awk -v folder="$folder" '($2 == "opendir" || $2 == "fdopendir") && $3 == folder { found = 1 }
    END { exit !found }' "$work/reference.log" || complain "no listing of $folder in the reference run"
done

# The faults that may leave the run successful: a failed read at the end of
# a document read through stdio (Jansson stops at end of file and never asks
# the stream for errors, so it already holds the whole document; the shim
# marks only stdio reads "at-eof", so a tool that reads with read(2) must
# report every failed read), a failed close of a folder or of a descriptor
# opened for reading only (nothing was written through it), and a failed
# sweep call (leftovers are housekeeping; the
# walks never pick one up).
tolerated_fault() {
  local k=$1 op=${2%% *} path=${2#* }
  { [ "$op" = read ] && grep -qx "$k read at-eof" "$work/log"; } ||
    { [ "$op" = close ] && { [ -d "$path" ] || grep -qx "$k close read-only" "$work/log"; }; } ||
    grep -qx "$k" "$work/sweep-calls"
}

k=$shard failed=0 tolerated=0
declare -A by_op=()
while :; do
  reset_tree "$work/tree"
  : >"$work/log"
  run_tool FAULT_AT="$k" FAULT_LOG="$work/log"
  injected=$(awk -v k="$k" '$1 == k && $NF == "injected" { print $2 " " $3 }' "$work/log")
  [ -n "$injected" ] || break
  op=${injected%% *}
  by_op[$op]=$((${by_op[$op]:-0} + 1))
  what="fault $k ($injected)"
  if [ "$(cat "$work/status")" = 0 ] && tolerated_fault "$k" "$injected"; then
    tolerated=$((tolerated + 1))
    [ -s "$work/out" ] && complain "$what: printed $(cat "$work/out")"
    snapshot "$conf" | diff -q "$work/final.snap" - >/dev/null ||
      complain "$what: tolerated, yet the tree is not the upgraded one"
  else
    failed=$((failed + 1))
    check_failure_trail "$what"
    check_documents "$what"
    check_blame "$what" "$k"
    commit_call "$work/log" "$k" && cp "$work/log" "$work/log.$k"
  fi
  check_recovery "$what"
  k=$((k + count))
done

# The last point tried is past the end of the run, the one before not.
points=$((k - count))
[ "$points" -le "$reference_calls" ] && [ "$k" -gt "$reference_calls" ] ||
  complain "the run reached $points fault points, the undisturbed run makes $reference_calls calls"
[ "$points" -gt 100 ] || complain "only $points fault points: the shim is not counting"
# Two failures in one commit: whichever comes first in time, the earlier
# store is the one the run reports. For each commit call, the next later
# call of the same run that belongs to an earlier store and the next that
# belongs to a later one fail with it.
pairs=0 reversed=0
for single in "$work"/log.*; do
  [ -e "$single" ] || continue
  first=${single##*.}
  n=$(blamed_store "$single" "$first")
  [ -n "$n" ] || continue
  partners=$(awk -v k="$first" '$1 + 0 > k + 0 && $3 != "read-only" && $3 != "at-eof" { print $1 }' "$single" |
    while read -r later; do
      commit_call "$single" "$later" || continue
      m=$(blamed_store "$single" "$later")
      [ -n "$m" ] && [ "$m" != "$n" ] || continue
      if [ "$m" -lt "$n" ]; then echo "earlier $later"; else echo "later $later"; fi
    done | sort -s -k1,1 -u)
  while read -r order later; do
    [ -n "$later" ] || continue
    [ "$order" = earlier ] && reversed=$((reversed + 1))
    reset_tree "$work/tree"
    : >"$work/log"
    run_tool FAULT_AT="$first,$later" FAULT_LOG="$work/log"
    what="faults $first and $later ($(awk -v k="$first" -v l="$later" '$NF == "injected" && ($1 == k || $1 == l) { printf "%s%s", sep, $2; sep = ", " }' "$work/log"))"
    check_failure_trail "$what"
    check_documents "$what"
    check_blame "$what" "$first" "$later"
    check_recovery "$what"
    pairs=$((pairs + 1))
  done <<<"$partners"
done

echo "fault points: $points, every $count from $shard tried ($failed ended the run with its trail, $tolerated tolerated)"
echo "pairs of faults in one commit: $pairs ($reversed with the earlier store failing later)"
# Over every point; a share of them need not hold such a pair.
[ "$reversed" -gt 0 ] || [ "$count" != 1 ] || complain "no pair where the earlier store fails later"
for op in $(printf '%s\n' "${!by_op[@]}" | sort); do echo "  $op: ${by_op[$op]}"; done
exit "$faults_fail"
