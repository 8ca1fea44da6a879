#!/usr/bin/env bash
# The power cut rig's own test on one file system: a program that renames
# its documents into place without any fsync must be seen to lose some of
# them, at cuts during its run and at a cut right after its exit 0; the same
# program flushing each file before its rename and the folder after it
# must never lose one. A document is lost when it holds neither its earlier
# nor its new content, or still its earlier one once the program had
# finished storing it (its rename returned, or the folder's fsync when it
# flushes).
#
#   powercut-selftest.sh STORE_DOCS SHIM FS_SHUTDOWN FS
#
# FS: ext4, f2fs or ubifs (tests/faults/powercut-disk.sh).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
store_docs=$(realpath "$1") shim=$(realpath "$2") FS_SHUTDOWN=$(realpath "$3") fs=$4
. "$here/lib.sh"
. "$here/powercut-disk.sh"
faults_enter_sandbox "$@"
disk_setup "$fs"

documents=8 spread=15

# The documents' earlier and new contents, as "doc-N<TAB>sha256" lines.
for version in old new; do
  mkdir -p "$work/$version"
  "$store_docs" "$work/$version" "$version" "$documents" sync
  (cd "$work/$version" && sha256sum doc-* | awk '{ print $2 "\t" $1 }') >"$work/$version.sha"
done

reset_docs() {
  find "$conf" -mindepth 1 -delete
  cp "$work/old"/doc-* "$conf/"
  sync -f "$conf"
}

run_docs() {
  local status=0
  { env FAULT_ROOT="$conf" LD_PRELOAD="$shim" "$@" \
    "$store_docs" "$conf" new "$documents" "$mode" >"$work/out" || status=$?; } 2>"$work/stderr"
  echo "$status" >"$work/status"
}

# The documents lost at a cut, when CLAIMED of them (in their order) had
# been stored whole by the program before it, each with what it holds:
# its earlier content, damaged (neither version) or missing.
lost_documents() {
  local claimed=$1
  (cd "$conf" && for i in $(seq 0 $((documents - 1))); do
    printf 'doc-%s\t%s\n' "$i" "$( [ -f "doc-$i" ] && sha256sum <"doc-$i" | cut -d' ' -f1)"
  done) | awk -F'\t' -v claimed="$claimed" '
    FILENAME == ARGV[1] { old[$1] = $2; next }
    FILENAME == ARGV[2] { new[$1] = $2; next }
    {
      i = substr($1, 5) + 0
      if ($2 == new[$1] || ($2 == old[$1] && i >= claimed)) next
      printf "%s%s (%s)", (n++ ? " " : ""), $1, $2 == old[$1] ? "earlier" : $2 == "" ? "missing" : "damaged"
    }' "$work/old.sha" "$work/new.sha" -
}

# Cuts at SPREAD calls over the run and once after its exit 0; sets lost
# (the cuts that lost a document), lost_during and lost_after.
cut_round() {
  local calls k c what lost_now claimed
  reset_docs
  : >"$work/reference.log"
  run_docs FAULT_LOG="$work/reference.log"
  [ "$(cat "$work/status")" = 0 ] || { complain "$mode: undisturbed run failed: $(cat "$work/stderr")"; exit 1; }
  calls=$(wc -l <"$work/reference.log")
  lost=0 lost_during=0 lost_after=0 cuts=0
  for ((c = 0; c < spread; ++c)); do
    k=$((1 + c * (calls - 1) / (spread - 1)))
    reset_docs
    cut_env "$k" "$(disk_cut_kinds | cut -d' ' -f1)"
    run_docs "${cut_settings[@]}"
    what="$fs, $mode: cut before call $k of $calls ($(awk -v k="$k" '$1 == k { print $2 " " $3 }' "$work/reference.log"))"
    [ "$(cat "$work/status")" = 137 ] || complain "$what: exit $(cat "$work/status"), not cut"
    power_back
    # What the program had finished before call k.
    if [ "$mode" = sync ]; then
      claimed=$(awk -v k="$k" -v conf="$conf" '$1 < k && $2 == "fsync" && $3 == conf' "$work/reference.log" | wc -l)
    else
      claimed=$(awk -v k="$k" '$1 < k && $2 ~ /^rename/' "$work/reference.log" | wc -l)
    fi
    lost_now=$(lost_documents "$claimed")
    cuts=$((cuts + 1))
    if [ -n "$lost_now" ]; then
      echo "$what: lost $lost_now"
      lost=$((lost + 1)) lost_during=$((lost_during + 1))
    fi
  done
  reset_docs
  run_docs
  [ "$(cat "$work/status")" = 0 ] || complain "$fs, $mode: run failed: $(cat "$work/stderr")"
  cut_now
  power_back
  lost_now=$(lost_documents "$documents")
  cuts=$((cuts + 1))
  if [ -n "$lost_now" ]; then
    echo "$fs, $mode: cut after exit 0: lost $lost_now"
    lost=$((lost + 1)) lost_after=1
  fi
}

mode=nosync
cut_round
echo "renames without fsync on $fs: lost documents at $lost of $cuts cuts ($lost_during during the run, $lost_after after exit 0)"
[ "$lost_during" -gt 0 ] || complain "$fs: the rig saw no loss at any cut during a run that never flushes"
[ "$lost_after" = 1 ] || complain "$fs: the rig saw no loss at a cut after the exit 0 of a run that never flushes"

mode=sync
cut_round
echo "renames with fsync on $fs: lost documents at $lost of $cuts cuts"
[ "$lost" = 0 ] || complain "$fs: a run that flushes each file and folder lost documents"
exit "$faults_fail"
