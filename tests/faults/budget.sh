#!/usr/bin/env bash
# The resources a run may have and what another account may hold: a tree of
# 300 streams under low descriptor limits, a nearly full file system, the
# lock held by the service account, and failures that say why.
#
#   budget.sh BINARY SHIM CASE    CASE: limits, nearly-full, enospc, lock,
#                                       causes, place-close
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2") case=$3
. "$here/lib.sh"
faults_enter_sandbox "$@"

# Documents of the tree that hold their upgraded content.
upgraded_count() {
  snapshot "$conf" | awk -F'\t' '
    FILENAME == ARGV[1] { want[$1] = $6; was[$1] = $6; next }
    FILENAME == ARGV[2] { was[$1] = $6; next }
    $2 == "f" && ($1 in want) && $6 == want[$1] && want[$1] != was[$1] { n++ }
    END { print n + 0 }' "$work/final.snap" "$work/before.snap" -
}

expect_upgraded() {
  local what=$1
  snapshot "$conf" | grep -v '^filler' | diff "$work/final.snap" - >"$work/diff" ||
    complain "$what: tree differs from an undisturbed upgrade: $(head -n 6 "$work/diff")"
}

case $case in
limits)
  reference_tree 300
  for limit in 16 64 100; do
    reset_tree "$work/tree"
    (ulimit -n "$limit" && run_tool)
    what="hard limit $limit"
    [ "$(cat "$work/status")" = 0 ] || complain "$what: exit $(cat "$work/status"): $(head -n 3 "$work/out")"
    [ -s "$work/out" ] && complain "$what: printed: $(head -n 3 "$work/out")"
    expect_upgraded "$what"
    [ "$(count_temps)" = 0 ] || complain "$what: temporary file left"
  done
  ;;
nearly-full)
  # Room for a fraction of the documents the run rewrites: a run must get
  # as far as storing one document at a time does, which here is the end,
  # whatever the room; every run that fails must have made progress.
  reference_tree 300
  rewritten=$(awk -F'\t' 'FILENAME == ARGV[1] { was[$1] = $6; next }
    $2 == "f" && $6 != was[$1] { n++ } END { print n }' "$work/before.snap" "$work/final.snap")
  for room in 256 64; do
    mount -t tmpfs -o size=4m,mode=0755 tmpfs "$conf"
    reset_tree "$work/tree"
    head -c "$((room * 1024))" /dev/zero >"$conf/room"
    dd if=/dev/zero of="$conf/filler" bs=4096 2>/dev/null || true
    rm -f "$conf/room"
    what="room ${room}K for $rewritten documents"
    before=0 runs=0
    while :; do
      : >"$work/log"
      run_tool FAULT_LOG="$work/log"
      runs=$((runs + 1))
      # The fence holds across early commits: the receive document's last
      # rename (the local-play step's, after the fence) comes only after a
      # flush of the stream folder that follows the last stream renamed.
      awk -v what="$what" -v conf="$conf" '
        $2 ~ /^rename/ && index($3, conf "/netsend/") == 1 { flushed = 0 }
        $2 == "fsync" && $3 == conf "/netsend" { flushed = 1 }
        $2 ~ /^rename/ && $3 == conf "/netrecv/a-main.json" { last = $1; ok = flushed }
        END { if (last && !ok) { print "FAIL: " what ": the receive document renamed (call " last ") before the streams were flushed"; exit 1 } }
      ' "$work/log" || faults_fail=1
      [ "$(cat "$work/status")" = 0 ] && break
      now=$(upgraded_count)
      [ "$now" -gt "$before" ] || { complain "$what: run $runs made no progress ($now upgraded): $(head -n 2 "$work/out")"; break; }
      before=$now
      [ "$runs" -lt 5 ] || { complain "$what: not done after $runs runs"; break; }
    done
    [ "$runs" = 1 ] || complain "$what: $runs runs; storing one document at a time needs one"
    expect_upgraded "$what"
    [ "$(count_temps)" = 0 ] || complain "$what: temporary file left"
    echo "$what: $runs run(s)"
    umount "$conf"
  done
  ;;
enospc)
  # A write that finds the file system full (ENOSPC) or the quota used up
  # (EDQUOT), at every write of a temporary file in turn: what is staged is
  # committed to make room and the write tried once more, which here
  # succeeds, so the run ends as undisturbed; only the first store, with
  # nothing staged before it, fails, and says why.
  reference_tree 7
  writes=$(awk "$temporary_awk"'$2 == "write" && temporary($3) { print $1 }' "$work/reference.log")
  first=${writes%%$'\n'*}
  for full in "28|ENOSPC|No space left on device" "122|EDQUOT|Disk quota exceeded"; do
    IFS='|' read -r errno name text <<<"$full"
    count=0
    for k in $writes; do
      reset_tree "$work/tree"
      run_tool FAULT_AT="$k" FAULT_ERRNO="$errno"
      what="$name at call $k"
      count=$((count + 1))
      if [ "$k" = "$first" ]; then
        diff -u <(printf '<3> Failed to write /etc/sonorel/conf.json: %s\n<3> Failed to store /etc/sonorel/conf.json\n<3> Failed upgrading sonorel conf file\n' "$text") "$work/out" ||
          complain "$what: trail differs"
        check_documents "$what"
        continue
      fi
      [ "$(cat "$work/status")" = 0 ] || complain "$what: exit $(cat "$work/status"): $(head -n 3 "$work/out")"
      [ -s "$work/out" ] && complain "$what: printed $(head -n 2 "$work/out")"
      expect_upgraded "$what"
    done
    # Reserved places are held in memory: the places a conversion fills are
    # written once, the others at the commit, where a full file system makes
    # room the same way.
    [ "$count" -ge 10 ] || complain "only $count writes of temporary files"
    echo "$name at $count writes"
  done
  # With a fence: two local-play pairs converted, a third stream held in
  # memory until the commit writes it. A full file system at any write,
  # that one too, commits early, and the receive document's last rename
  # still follows a flush of the streams renamed before it.
  reference_tree 24 9
  writes=$(awk "$temporary_awk"'$2 == "write" && temporary($3) { print $1 }' "$work/reference.log")
  first=${writes%%$'\n'*}
  count=0
  for k in $writes; do
    [ "$k" = "$first" ] && continue
    reset_tree "$work/tree"
    : >"$work/log"
    run_tool FAULT_AT="$k" FAULT_ERRNO=28 FAULT_LOG="$work/log"
    what="ENOSPC at call $k, with a fence"
    count=$((count + 1))
    [ "$(cat "$work/status")" = 0 ] || complain "$what: exit $(cat "$work/status"): $(head -n 3 "$work/out")"
    expect_upgraded "$what"
    awk -v what="$what" -v conf="$conf" '
      $2 ~ /^rename/ && index($3, conf "/netsend/") == 1 { flushed = 0 }
      $2 == "fsync" && $3 == conf "/netsend" { flushed = 1 }
      $2 ~ /^rename/ && $3 == conf "/netrecv/a-main.json" { last = $1; ok = flushed }
      END { if (!last) { print "FAIL: " what ": the receive document is not renamed"; exit 1 }
            if (!ok) { print "FAIL: " what ": the receive document renamed (call " last ") before the streams were flushed"; exit 1 } }
    ' "$work/log" || faults_fail=1
  done
  echo "ENOSPC with a fence at $count writes"
  # Two faults at once: the disk full at the commit's write of the held
  # stream, and the check of the receive document, past the fence, failing.
  # The early commit of what comes before the held stream must not fail for
  # a failure after its part: every stream is stored, the receive document
  # is named.
  held=$(awk -v folder="$conf/netsend" '$2 == "write" && index($3, folder "/.s017.json.") == 1 { k = $1 } END { print k }' "$work/reference.log")
  if [ -z "$held" ]; then
    complain "no write of s017 in the reference run"
  else
    reset_tree "$work/tree"
    : >"$work/log"
    run_tool FAULT_AT="$held" FAULT_ERRNO=28 FAULT_LOG="$work/log"
    check=$(awk -v held="$held" -v folder="$conf/netrecv" '$1 > held && $2 == "sync_file_range" && index($3, folder "/.a-main.json.") == 1 { print $1; exit }' "$work/log")
    [ -n "$check" ] || complain "no check of the receive document after call $held"
    reset_tree "$work/tree"
    run_tool FAULT_AT="$held,${check:-0}" FAULT_ERRNO=28
    what="ENOSPC at call $held and a failed check at $check"
    check_failure_trail "$what"
    head -n 1 "$work/out" | grep -qxF "<3> Failed to flush $conf/netrecv/a-main.json: No space left on device" ||
      complain "$what: the trail starts with '$(head -n 1 "$work/out")'"
    snapshot "$conf" | awk -F'\t' -v what="$what" '
      FILENAME == ARGV[1] { want[$1] = $6; next }
      index($1, "netsend/") == 1 && $2 == "f" && $6 != want[$1] { print "FAIL: " what ": " $1 " not stored"; bad = 1 }
      END { exit bad }' "$work/final.snap" - || faults_fail=1
  fi
  ;;
lock)
  # The service account may take any lock on what it can open; the run's
  # lock is not among it, so a lock of the account's keeps nothing waiting.
  reference_tree 3
  reset_tree "$work/tree"
  as_account() { setpriv --reuid="$sonorel_uid" --regid="$sonorel_uid" --clear-groups "$@"; }
  # The account holds its lock until the FIFO is closed; opening it for
  # writing returns once the lock is taken and its holder reads.
  mkfifo "$work/hold"
  chmod 0666 "$work/hold"
  as_account flock --nonblock /etc/sonorel cat "$work/hold" >/dev/null &
  holder=$!
  exec 9>"$work/hold"
  as_account flock --nonblock /run/sonorel-upgrade.lock true 2>/dev/null &&
    complain "the account took a lock on /run/sonorel-upgrade.lock"
  start=$(date +%s)
  { timeout 20 env "$binary" /nonexistent-old /nonexistent-new >"$work/out" && echo 0 || echo $?; } >"$work/status"
  exec 9>&-
  wait "$holder" || complain "the account could not take its lock on /etc/sonorel"
  [ "$(cat "$work/status")" = 0 ] || complain "the account's lock: exit $(cat "$work/status") after $(($(date +%s) - start)) s: $(head -n 2 "$work/out")"
  expect_upgraded "the account's lock"
  # A lock file others may open was not made by the tool: refused.
  reset_tree "$work/tree"
  chmod 0644 /run/sonorel-upgrade.lock
  run_tool
  [ "$(cat "$work/status")" = 1 ] || complain "a lock file others may read: exit $(cat "$work/status")"
  diff -u <(printf '<3> Failed to lock /run/sonorel-upgrade.lock: Operation not permitted\n<3> Failed upgrading sonorel conf file\n') "$work/out" ||
    complain "a lock file others may read: trail differs"
  rm /run/sonorel-upgrade.lock
  ;;
causes)
  # Each call of a store that fails is told as itself, before the store it
  # stops: one row per call, the first such call of the run failed (on the
  # temporary file of conf.json, the first store, or a stream folder).
  reference_tree 3
  doc=$conf/conf.json
  # op|path pattern (awk regex of the path the shim logs: a rename's
  # target)|the line that must start the trail
  rows=(
    "openat|^$conf/\\.conf\\.json\\..*\\.kbtmp\$|<3> Failed to create a temporary file for $doc: Input/output error"
    "write|^$conf/\\.conf\\.json\\..*\\.kbtmp\$|<3> Failed to write $doc: Input/output error"
    "fchmod|^$conf/\\.conf\\.json\\..*\\.kbtmp\$|<3> Failed to set the mode of $doc: Input/output error"
    "fchown|^$conf/\\.conf\\.json\\..*\\.kbtmp\$|<3> Failed to set the owner of $doc: Input/output error"
    "sync_file_range|^$conf/\\.conf\\.json\\..*\\.kbtmp\$|<3> Failed to flush $doc: Input/output error"
    "syncfs|.|<3> Failed to flush the file system of $doc: Input/output error"
    "renameat|^$conf/conf\\.json\$|<3> Failed to rename the temporary file of $doc: Input/output error"
    "fsync|^$conf/netsend\$|<3> Failed to flush the folder $conf/netsend: Input/output error"
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r op pattern line <<<"$row"
    k=$(awk -v op="$op" -v pattern="$pattern" '$2 == op && $3 ~ pattern { n = $1; if (op != "fsync") exit } END { print n }' "$work/reference.log")
    [ -n "$k" ] || { complain "$op: no such call in the reference run"; continue; }
    reset_tree "$work/tree"
    run_tool FAULT_AT="$k"
    check_failure_trail "$op (call $k)"
    head -n 1 "$work/out" | grep -qxF -- "$line" ||
      complain "$op (call $k): the trail starts with '$(head -n 1 "$work/out")', not '$line'"
    sed -n 2p "$work/out" | grep -q '^<3> Failed to store /etc/sonorel/' ||
      complain "$op (call $k): no store line after the cause"
    echo "$op: $(head -n 1 "$work/out")"
  done
  # Two folder flushes of one flush of folders (the first two in a row)
  # failing: the first is named.
  flushes=$(awk -v conf="$conf" '$2 == "fsync" && index($3, conf) == 1 { if (last == $1 - 1) { print previous; print $1 " " $3; exit } last = $1; previous = $1 " " $3 }' "$work/reference.log")
  { read -r k1 first_folder; read -r k2 _; } <<<"$flushes"
  if [ -n "${k2:-}" ]; then
    reset_tree "$work/tree"
    run_tool FAULT_AT="$k1,$k2"
    check_failure_trail "two folder flushes"
    head -n 1 "$work/out" | grep -qxF "<3> Failed to flush the folder $first_folder: Input/output error" ||
      complain "two folder flushes (calls $k1, $k2): the trail starts with '$(head -n 1 "$work/out")', not the folder of call $k1"
  else
    complain "no two folder flushes in a row"
  fi
  # The stream folder on a file system of its own (a link of root's leads
  # there): its flush failing is blamed on the first document staged on it,
  # not on the first of the run.
  split=$conf/.netsend-fs
  split_netsend() {
    reset_tree "$work/tree"
    mkdir "$split"
    mount -t tmpfs -o mode=0755,size=16m tmpfs "$split"
    cp -a "$conf/netsend/." "$split/"
    rm -rf "$conf/netsend"
    ln -s .netsend-fs "$conf/netsend"
  }
  split_netsend
  : >"$work/split.log"
  run_tool FAULT_LOG="$work/split.log"
  umount "$split"
  k=$(awk -v conf="$conf" '$2 == "syncfs" && $3 != conf { print $1; exit }' "$work/split.log")
  first_stream=$(awk -F'\t' '$2 ~ /^netsend\// { print $2; exit }' "$work/stores")
  if [ -n "$k" ] && [ -n "$first_stream" ]; then
    split_netsend
    run_tool FAULT_AT="$k"
    umount "$split"
    check_failure_trail "flush of the stream file system"
    head -n 1 "$work/out" | grep -qxF "<3> Failed to flush the file system of $conf/$first_stream: Input/output error" ||
      complain "flush of the stream file system (call $k): the trail starts with '$(head -n 1 "$work/out")', not $first_stream"
  else
    complain "no flush of the stream file system (${k:-none}), or no stream stored (${first_stream:-none})"
  fi
  ;;
place-close)
  # A convertible stream beyond the 4 MiB held in memory has its temporary
  # file written at once; when its conversion replaces it, the checked close
  # of that file fails: the stream is not stored, and the trail says why.
  bash "$here/make_tree.sh" "$work/tree" 24
  for id in s001 s009 s017; do
    perl -0pi -e 's/^\{/"{\"Pad\": \"" . ("x" x 1572864) . "\", "/e' "$work/tree/netsend/$id.json"
  done
  prepare_reference "$work/tree"
  [ "$faults_fail" = 0 ] || exit 1
  k=$(awk -v folder="$conf/netsend" '$2 == "close" && index($3, folder "/.s017.json.") == 1 { print $1; exit }' "$work/reference.log")
  [ -n "$k" ] || { complain "no close of a temporary file of s017"; exit 1; }
  reset_tree "$work/tree"
  run_tool FAULT_AT="$k"
  check_failure_trail "close of the place at call $k"
  grep -qxF "<3> Failed to flush $conf/netsend/s017.json: Input/output error" "$work/out" ||
    complain "close of the place at call $k: the trail does not name s017's check: $(head -n 3 "$work/out")"
  snapshot "$conf" | awk -F'\t' -v was="$(grep -P '^netsend/s017.json\t' "$work/before.snap" | cut -f 6)" \
    '$1 == "netsend/s017.json" && $6 != was { print "FAIL: s017 stored although its close failed"; exit 1 }' || faults_fail=1
  check_documents "close of the place at call $k"
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
echo "$case: $([ "$faults_fail" = 0 ] && echo passed || echo failed)"
exit "$faults_fail"
