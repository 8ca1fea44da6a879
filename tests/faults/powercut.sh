#!/usr/bin/env bash
# Cuts the power under an upgrade: the configuration lives on a file system
# of its own that loses power at chosen calls and at chosen times, and is
# then mounted again from what its medium holds. Each document must then
# hold its earlier content or a complete version that the undisturbed run
# stores along the way, never an older one than a store that had finished
# before the cut, and a plain run must finish the upgrade.
#
#   powercut.sh BINARY SHIM FS_SHUTDOWN [FS [ROUNDS]] [STRIDE]
#
# FS is where the configuration lives (tests/faults/powercut-disk.sh):
# ext4 (the default; commit=1, noauto_da_alloc, so only what the tool
# flushed is safe, shut down without flushing its journal), f2fs (shut down
# the same way, or after a checkpoint, or flushing only its metadata) or
# ubifs (its ro_error switch). ROUNDS is "all" (the default) or "commit":
# only a cut before each call of the typical run's commit, from its first
# durability call on, with each kind of cut the file system has, or "commit:KIND,..." with
# those kinds (so that the kinds can run side by side), or "edges": every
# kind of cut at the edges of the commit (edge_calls), where a missing
# flush of data shows, and after exit 0, for the typical tree and one of
# POWERCUT_LARGE streams (default 300: a fence among some 200 renames in
# three folders).
#
# STRIDE (default 1) spaces the cuts at chosen calls: every STRIDE-th call
# of the typical run, every 7*STRIDE-th of the large one.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2") FS_SHUTDOWN=$(realpath "$3")
fs=ext4 rounds=all stride=1
set -- "${@:4}"
case ${1:-} in ext4 | f2fs | ubifs) fs=$1; shift ;; esac
case ${1:-} in all | commit | commit:* | edges) rounds=$1; shift ;; esac
stride=${1:-1}
large_streams=${POWERCUT_LARGE:-300}
set -- "$binary" "$shim" "$FS_SHUTDOWN" "$fs" "$rounds" "$stride"
. "$here/lib.sh"
. "$here/powercut-disk.sh"
faults_enter_sandbox "$@"
disk_setup "$fs"

# A fresh earlier tree, on storage before the run starts.
reset_disk() {
  reset_tree "$1"
  sync -f "$conf"
}

# The trees convert a stream (one loops back from an ALSA device), so the
# local-play step stores the first receive document, which the streams pair
# with, last and behind a fence: every other store must be done (its rename
# flushed) before that store's rename. The journal of ext4 keeps renames in
# their order, so no cut shows a missing fence; the calls do.
check_fence() {
  awk -v conf="$conf" '
    FILENAME == ARGV[1] { path[$1] = $2; next }
    FILENAME == ARGV[2] { done_at[$1] = $2; next }
    {
      split($0, f, " ")
      if (f[2] ~ /^rename(at2?)?$/ && index(f[3], conf "/") == 1 &&
          substr(f[3], length(conf) + 2) == path[stores + 1])
        renamed_at[++stores] = f[1]
    }
    END {
      for (j = 1; j <= stores; ++j)
        if (path[j] ~ /^netrecv\// && (pairing == "" || path[j] < pairing)) pairing = path[j]
      for (j = 1; j <= stores; ++j) if (path[j] == pairing) fenced = j
      if (!fenced) { print "FAIL: the run stores no receive document"; exit 1 }
      for (j = 1; j <= stores; ++j)
        if (j != fenced && (done_at[j] == "never" || done_at[j] + 0 > renamed_at[fenced] + 0)) {
          print "FAIL: store " j " (" path[j] ") is not flushed before call " renamed_at[fenced] \
            " renames " pairing " (store " fenced "), which the streams pair with"
          bad = 1
        }
      exit bad
    }' "$work/stores" "$work/done-at" "$work/reference.log" || faults_fail=1
}

cuts=0
# One cut of KIND before call K of the run of TREE, the power back, the checks.
cut_at() {
  local tree=$1 k=$2 kind=$3 what
  reset_disk "$tree"
  : >"$work/log"
  cut_env "$k" "$kind"
  run_tool "${cut_settings[@]}" FAULT_LOG="$work/log"
  what="$kind cut before call $k ($(awk -v k="$k" '$1 == k { print $2 " " $3 }' "$work/log"))"
  [ "$(cat "$work/status")" = 137 ] || complain "$what: exit $(cat "$work/status"), not cut: $(cat "$work/stderr")"
  if [ "$kind" = ro_error ] || [ "$kind" = wbuf ]; then
    awk -v k="$k" '$1 == k && / exec:0( |$)/ { found = 1 } END { exit !found }' "$work/log" ||
      complain "$what: the switch was not thrown: $(awk -v k="$k" '$1 == k' "$work/log")"
  fi
  power_back
  check_documents "$what" temps-allowed
  check_done_stores "$what" "$k"
  check_recovery "$what"
  cuts=$((cuts + 1))
}

# The undisturbed run of TREE and what it must have done.
reference_of() {
  prepare_reference "$1"
  awk '$2 == "never" { print "FAIL: store " $1 " of the undisturbed run: no flush follows its rename"; bad = 1 }
    END { exit bad }' "$work/done-at" || faults_fail=1
  check_fence
  # A journaled ext4 keeps each rename behind the writes the checks waited
  # on: a syncfs there is only cost, paid on every commit.
  if [ "$fs" = ext4 ] && compgen -G "/proc/fs/jbd2/${device#/dev/}-*" >/dev/null; then
    awk '$2 == "syncfs" { print "FAIL: call " $1 " of the undisturbed run: syncfs on a journaled ext4"; bad = 1 }
      END { exit bad }' "$work/reference.log" || faults_fail=1
  fi
  [ "$faults_fail" = 0 ] || exit 1
}

cut_every_call() {
  local tree=$1 stride=$2 k kinds
  kinds=$(disk_cut_kinds)
  reference_of "$tree"
  for ((k = 1; k <= reference_calls; k += stride)); do
    cut_at "$tree" "$k" "${kinds%% *}"
  done
}

# Each call of the commit (from its first durability call on) with each kind of cut, or
# with the kinds after the first, which cut_every_call has tried already.
cut_commit_calls() {
  local tree=$1 which=$2 k kind first
  commit_kinds=$(disk_cut_kinds)
  case $rounds in commit:*) commit_kinds=${rounds#commit:} commit_kinds=${commit_kinds//,/ } ;; esac
  for kind in $commit_kinds; do
    case " $(disk_cut_kinds) " in *" $kind "*) ;; *) echo "no cut $kind on $fs" >&2; exit 2 ;; esac
  done
  commit_calls=0
  [ "$which" = others ] && [ "$(disk_cut_kinds | wc -w)" = 1 ] && return
  reference_of "$tree"
  first=$(commit_start "$work/reference.log")
  [ -n "$first" ] || { complain "the undisturbed run makes no temporary file durable"; return; }
  commit_calls=$((reference_calls - first + 1))
  for kind in $commit_kinds; do
    [ "$which" = others ] && [ "$kind" = "$(disk_cut_kinds | cut -d' ' -f1)" ] && continue
    for ((k = first; k <= reference_calls; ++k)); do cut_at "$tree" "$k" "$kind"; done
  done
}

# What a successful run of TREE reported done survives a cut of each kind.
after_exit=0
cut_after_exit() {
  local kind
  for kind in $(disk_cut_kinds); do
    reset_disk "$1"
    run_tool
    [ "$(cat "$work/status")" = 0 ] || complain "undisturbed run on $fs: exit $(cat "$work/status")"
    cut_now "$kind"
    power_back
    snapshot "$conf" | diff "$work/final.snap" - >"$work/diff" ||
      complain "$kind cut after a successful run: the upgrade did not survive: $(head -n 6 "$work/diff")"
    after_exit=$((after_exit + 1))
  done
}

# The calls of the undisturbed run where a flush that is missing or too
# weak shows: the commit's first durability call, the first and the last
# rename, and every folder flush after the first rename with the call after
# it (after the last one every flush has returned); with EVERY unset, only
# the first rename, the fence's flush and the last rename with the calls
# after them, and the call after the last flush.
edge_calls() {
  awk -v conf="$conf" -v every="$1" -v start="$(commit_start "$work/reference.log")" "$temporary_awk"'
    $2 ~ /^rename/ && index($3, conf "/") == 1 && !temporary($3) {
      if (!first_rename) first_rename = $1
      last_rename = $1
    }
    $2 == "fsync" && first_rename { flushes[++n] = $1 }
    END {
      if (every) print start
      print first_rename; print last_rename; print last_rename + 1
      for (i = 1; i <= n; ++i) if (every || i == 1) { print flushes[i]; print flushes[i] + 1 }
      print flushes[n] + 1
    }' "$work/reference.log" | awk -v calls="$reference_calls" '$1 >= 1 && $1 <= calls' | sort -nu
}

# The edges of the commit (edge_calls) with every kind of cut, and cuts
# after exit 0, for a small and a large tree.
cut_edges() {
  local tree=$1 every=$2 k kind
  reference_of "$tree"
  for k in $(edge_calls "$every"); do
    for kind in $(disk_cut_kinds); do cut_at "$tree" "$k" "$kind"; done
  done
  cut_after_exit "$tree"
}

bash "$here/make_tree.sh" "$work/typical" 7
if [ "$rounds" = edges ]; then
  cut_edges "$work/typical" 1
  typical_cuts=$cuts
  bash "$here/make_tree.sh" "$work/large" "$large_streams"
  cut_edges "$work/large" ""
  echo "power cuts on $fs at the edges of the commit: $typical_cuts of a" \
    "$(find "$work/typical" -type f | wc -l)-document upgrade, $((cuts - typical_cuts)) of a" \
    "$(find "$work/large" -type f | wc -l)-document one, $after_exit after a successful run (kinds: $(disk_cut_kinds))"
  exit "$faults_fail"
fi
if [ "$rounds" != all ]; then
  cut_commit_calls "$work/typical" all
  echo "power cuts on $fs: $cuts before the $commit_calls calls of the commit of a" \
    "$(find "$work/typical" -type f | wc -l)-document upgrade, kinds: $commit_kinds"
  exit "$faults_fail"
fi
cut_every_call "$work/typical" "$stride"
typical_cuts=$cuts
cut_commit_calls "$work/typical" others
commit_cuts=$((cuts - typical_cuts))

# What a successful run reported done is on storage.
cut_after_exit "$work/typical"

bash "$here/make_tree.sh" "$work/large" 60
cut_every_call "$work/large" $((7 * stride))
large_cuts=$((cuts - typical_cuts - commit_cuts))

# Cuts at moments the shim does not choose.
timed=0
for delay in 0.002 0.005 0.01 0.02 0.04 0.08; do
  reset_disk "$work/large"
  {
    "$binary" /nonexistent-old /nonexistent-new >"$work/out" & pid=$!
    sleep "$delay"
    cut_now
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" || true
  } 2>/dev/null
  power_back
  check_documents "cut after ${delay}s" temps-allowed
  check_recovery "cut after ${delay}s"
  timed=$((timed + 1))
done

echo "power cuts on $fs: $typical_cuts at every call$([ "$stride" = 1 ] || echo " in $stride") of a $(find "$work/typical" -type f | wc -l)-document upgrade," \
  "$commit_cuts more at the calls of its commit, $large_cuts spread over a $(find "$work/large" -type f | wc -l)-document one," \
  "$timed at chosen times, $after_exit after a successful run (kinds: $(disk_cut_kinds))"
exit "$faults_fail"
