#!/usr/bin/env bash
# FUSE file systems whose server never answers, mounted where the service
# account can mount its own (with user_allow_other): a call that enters one
# waits for good, past SIGKILL. Nothing in a folder the account may write
# may be entered after it was judged.
#
#   place-file  a mount on the temporary file of a convertible stream beyond
#               the held budget, once the tool has given the file to the
#               account: the stream is read back through the tool's own
#               descriptor, converted and stored as in an undisturbed run
#   race        a mount on conf.json between the tool's status of it and its
#               open (the shim mounts it just before the open): the open is
#               refused; and where the kernel lacks openat2, a bind mount
#               there is told by the open from what was judged, and the
#               status walk gives the undisturbed upgrade
#   keep        a mount on a stream document after its load, just before the
#               commit keeps it: keeping refuses it, and nothing after it is
#               renamed
#   dry-restore a mount on a document before a dry restore compares it with
#               the kept one: it counts as differing, and the run ends
#
# Root mounts them here (the tool judges a mount the same whoever made it).
#
#   fuse.sh BINARY SHIM FUSE_STALL CASE
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2") stall=$(realpath "$3") case=$4
. "$here/lib.sh"
faults_enter_sandbox "$@"
[ -c /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 77; }

# Ends every stalled server (the kernel then fails what waits on it) and
# takes its mount away.
release_stalls() {
  local ready
  for ready in "$work"/ready.*; do
    [ -s "$ready" ] || continue
    kill "$(cat "$ready")" 2>/dev/null || true
    umount -l "$(cat "$ready.path")" 2>/dev/null || true
    rm -f "$ready" "$ready.path"
  done
}
trap release_stalls EXIT

# The shell command that mounts a stalled file system on PATH and returns
# once it is there.
stall_command() {
  local path=$1 ready=$work/ready.$RANDOM
  printf '%s' "$path" >"$ready.path"
  printf '%q %q %q >/dev/null 2>&1 & i=0; while [ ! -s %q ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done' \
    "$stall" "$path" "$ready" "$ready"
}

# run_tool, watched: a run still going after 20 s hangs; it is told, and
# released by ending the stalled servers.
# WATCHED_ARGS: the tool's arguments (default: two prefixes that do not exist).
run_watched() {
  local what=$1 status=0 pid
  shift
  local args=(/nonexistent-old /nonexistent-new)
  [ -z "${WATCHED_ARGS:-}" ] || read -r -a args <<<"$WATCHED_ARGS"
  env FAULT_ROOT="$conf" LD_PRELOAD="$shim" "$@" \
    "$binary" "${args[@]}" >"$work/out" 2>"$work/stderr" &
  pid=$!
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    complain "$what: the run hangs"
    release_stalls
  fi
  wait "$pid" || status=$?
  echo "$status" >"$work/status"
}

# The first call of LOG with an op matching OPS on PATH (its number).
first_call() {
  awk -v ops="$2" -v path="$3" '$2 ~ ops && $3 == path { print $1; exit }' "$1"
}

random=0123456789abcdef
case $case in
place-file)
  # Three convertible streams of 1.5 MiB: the third is past the 4 MiB held
  # in memory, so its temporary file is written, and read back later.
  bash "$here/make_tree.sh" "$work/tree" 24
  for id in s001 s009 s017; do
    perl -0pi -e 's/^\{/"{\"Pad\": \"" . ("x" x 1572864) . "\", "/e' "$work/tree/netsend/$id.json"
  done
  prepare_reference "$work/tree"
  [ "$faults_fail" = 0 ] || exit 1
  : >"$work/log"
  run_tool FAULT_RANDOM=$random FAULT_LOG="$work/log"
  temp=$(awk -v folder="$conf/netsend" '$2 == "fchown" && index($3, folder "/.s017.json.") == 1 { print $3; exit }' "$work/log")
  [ -n "$temp" ] || { echo "FAIL: no temporary file of s017 written: $(head -n 3 "$work/out")"; exit 1; }
  k=$(first_call "$work/log" '^fchown$' "$temp")
  reset_tree "$work/tree"
  : >"$work/log"
  run_watched "mount on $temp" FAULT_RANDOM=$random FAULT_LOG="$work/log" \
    FAULT_EXEC_AT=$((k + 1)) FAULT_EXEC="$(stall_command "$temp")"
  grep -q "^$((k + 1)) .*exec:0" "$work/log" || complain "nothing mounted at call $((k + 1))"
  release_stalls
  # The conversion replaced that file: the run stores everything; only the
  # file mounted on could not be removed.
  [ "$(cat "$work/status")" = 0 ] || complain "mount on the temporary file: exit $(cat "$work/status"): $(head -n 3 "$work/out")"
  [ -s "$work/out" ] && complain "mount on the temporary file: printed: $(head -n 3 "$work/out")"
  snapshot "$conf" | grep -vF "${temp#"$conf"/}" | diff "$work/final.snap" - >"$work/diff" ||
    complain "mount on the temporary file: tree differs from an undisturbed upgrade: $(head -n 6 "$work/diff")"
  ;;
keep)
  reference_tree 7
  # The last open of the stream is the keep's, in the commit.
  rm -rf "$conf.earlier"
  : >"$work/log"
  run_tool FAULT_LOG="$work/log"
  doc=$conf/netsend/s001.json
  k=$(awk -v path="$doc" '$2 ~ /^openat2?$/ && $3 == path { k = $1 } END { print k }' "$work/log")
  [ -n "$k" ] || { echo "FAIL: $doc is never opened"; exit 1; }
  reset_tree "$work/tree"
  rm -rf "$conf.earlier"
  : >"$work/log"
  run_watched "mount on $doc before its keep" FAULT_LOG="$work/log" \
    FAULT_EXEC_AT="$k" FAULT_EXEC="$(stall_command "$doc")"
  grep -q "^$k .*exec:0" "$work/log" || complain "nothing mounted at call $k"
  release_stalls
  [ "$(cat "$work/status")" = 1 ] || complain "mount before the keep: exit $(cat "$work/status")"
  grep -qxF "<3> Failed to keep the earlier content of $doc: Permission denied" "$work/out" ||
    complain "mount before the keep: no keep line: $(head -n 3 "$work/out")"
  cmp -s "$work/tree/netsend/s001.json" "$doc" ||
    complain "mount before the keep: $doc was replaced"
  ;;
dry-restore)
  reference_tree 7
  rm -rf "$conf.earlier"
  reset_tree "$work/tree"
  run_tool
  [ "$(cat "$work/status")" = 0 ] || { echo "FAIL: the upgrade: $(head -n 3 "$work/out")"; exit 1; }
  doc=$conf/netsend/s001.json
  for how in --dry-run --diff; do
    WATCHED_ARGS="$how --restore" run_watched "mount on $doc, $how --restore" \
      FAULT_EXEC_AT=1 FAULT_EXEC="$(stall_command "$doc")"
    release_stalls
    [ "$(cat "$work/status")" = 2 ] ||
      complain "$how --restore over a mount: exit $(cat "$work/status"): $(head -n 3 "$work/out")"
    grep -qxF "<6> Would restore $doc" "$work/out" ||
      complain "$how --restore over a mount: $doc not named: $(head -n 3 "$work/out")"
  done
  ;;
race)
  reference_tree 7
  : >"$work/log"
  run_tool FAULT_LOG="$work/log"
  k=$(first_call "$work/log" '^openat2?$' "$conf/conf.json")
  [ -n "$k" ] || { echo "FAIL: conf.json is never opened"; exit 1; }
  reset_tree "$work/tree"
  : >"$work/log"
  run_watched "mount before the open of conf.json" FAULT_LOG="$work/log" \
    FAULT_EXEC_AT="$k" FAULT_EXEC="$(stall_command "$conf/conf.json")"
  grep -q "^$k .*exec:0" "$work/log" || complain "nothing mounted at call $k"
  release_stalls
  expected="<3> Failed loading file: unable to open $conf/conf.json: Permission denied
<3> Failed upgrading sonorel conf file"
  [ "$(cat "$work/status")" = 1 ] || complain "mount before the open: exit $(cat "$work/status")"
  [ "$(cat "$work/out")" = "$expected" ] ||
    complain "mount before the open: trail differs: $(diff <(echo "$expected") "$work/out")"
  snapshot "$conf" | diff "$work/before.snap" - >"$work/diff" ||
    complain "mount before the open: the tree changed: $(head -n 6 "$work/diff")"
  # Without openat2 the status and the open are two steps again: a file of
  # another file system bound onto conf.json in between is told from the
  # one judged by the open, and refused.
  : >"$work/log"
  run_tool FAULT_NO_OPENAT2=1 FAULT_LOG="$work/log"
  k=$(first_call "$work/log" '^openat$' "$conf/conf.json")
  mkdir -p "$work/outside"
  echo '{"DeviceInfo": {"Manager": "elsewhere"}, "Registered": {}, "Secret": 1}' >"$work/outside/conf.json"
  reset_tree "$work/tree"
  run_tool FAULT_NO_OPENAT2=1 FAULT_EXEC_AT="$k" \
    FAULT_EXEC="mount --bind '$work/outside/conf.json' '$conf/conf.json'"
  umount "$conf/conf.json" 2>/dev/null || complain "bind before the open: nothing bound at call $k"
  [ "$(cat "$work/status")" = 1 ] && [ "$(cat "$work/out")" = "$expected" ] ||
    complain "bind before the open: exit $(cat "$work/status"): $(head -n 3 "$work/out")"
  snapshot "$conf" | diff "$work/before.snap" - >"$work/diff" ||
    complain "bind before the open: the tree changed: $(head -n 6 "$work/diff")"
  # And the outcome of an undisturbed run is the same.
  reset_tree "$work/tree"
  run_tool FAULT_NO_OPENAT2=1
  [ "$(cat "$work/status")" = 0 ] || complain "without openat2: exit $(cat "$work/status"): $(head -n 3 "$work/out")"
  snapshot "$conf" | diff "$work/final.snap" - >"$work/diff" ||
    complain "without openat2: tree differs from an undisturbed upgrade: $(head -n 6 "$work/diff")"
  ;;
*)
  echo "unknown case $case"
  exit 2
  ;;
esac
exit "$faults_fail"
