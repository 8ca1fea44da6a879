#!/usr/bin/env bash
# Two runs of the tool over one large tree: started at the same instant,
# staggered by small delays, and the second started while the first stands
# at chosen calls (the shim starts it there). Both must end with status 0
# and print nothing, no temporary file may stay, and the tree must come out
# as after one undisturbed run; a second run started mid-run must still be
# waiting for the first when the first goes on.
#
#   concurrent.sh BINARY SHIM [STREAMS]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2") streams=${3:-300}
. "$here/lib.sh"
faults_enter_sandbox "$@"

# The configuration folder and the one an unmanaged tree is moved aside to.
tree_state() {
  local folder
  for folder in "$conf" "$conf.old"; do
    [ -e "$folder" ] || continue
    echo "== ${folder##*/}"
    snapshot "$folder"
  done
}

temps_left() {
  local folder
  for folder in "$conf" "$conf.old"; do
    [ ! -e "$folder" ] || find "$folder" \( -name '.*.kbtmp.*' -o -name '.*.kbtmp' \)
  done | wc -l
}

# A second run in the background, gated on a FIFO when one is named.
start_second() {
  local gate=${1:-}
  (
    [ -z "$gate" ] || read -r _ <"$gate"
    status=0
    "$binary" /nonexistent-old /nonexistent-new >"$work/out.b" || status=$?
    echo "$status" >"$work/status.b"
  ) &
}

# What an undisturbed run prints: nothing, or for an unmanaged tree the
# notice of the move aside, which only the run that moves it prints.
check_pair() {
  local what=$1 side
  for side in a b; do
    [ "$(cat "$work/status.$side" 2>/dev/null)" = 0 ] ||
      complain "$what: run $side exit $(cat "$work/status.$side" 2>/dev/null || echo none)"
  done
  [ "$(cat "$work/out.a" "$work/out.b")" = "$(cat "$work/single.out")" ] ||
    complain "$what: the runs printed: $(head -n 3 "$work/out.a" "$work/out.b")"
  [ "$(temps_left)" = 0 ] || complain "$what: $(temps_left) temporary file(s) left"
  tree_state | diff "$work/single.state" - >"$work/diff" ||
    complain "$what: the tree differs from one undisturbed run: $(head -n 6 "$work/diff")"
  pairs=$((pairs + 1))
}

# Both released from FIFOs by one write each, a few microseconds apart.
pair_at_once() {
  local what=$1
  rm -f "$work/gate.a" "$work/gate.b" "$work"/status.? "$work"/out.?
  mkfifo "$work/gate.a" "$work/gate.b"
  (
    read -r _ <"$work/gate.a"
    status=0
    "$binary" /nonexistent-old /nonexistent-new >"$work/out.a" || status=$?
    echo "$status" >"$work/status.a"
  ) &
  local first=$!
  start_second "$work/gate.b"
  local second=$!
  exec 3>"$work/gate.a" 4>"$work/gate.b"
  echo >&3
  echo >&4
  exec 3>&- 4>&-
  wait "$first" "$second"
  check_pair "$what"
}

pair_staggered() {
  local what=$1 delay=$2
  rm -f "$work"/status.? "$work"/out.?
  start_second
  local second=$!
  sleep "$delay"
  local status=0
  "$binary" /nonexistent-old /nonexistent-new >"$work/out.a" || status=$?
  echo "$status" >"$work/status.a"
  wait "$second"
  check_pair "$what"
}

# The shim starts the second run just before call K of the first, and the
# first goes on only once the second has had a while to get the lock.
pair_mid_run() {
  local what=$1 k=$2 waited
  rm -f "$work"/status.? "$work"/out.? "$work/waited"
  : >"$work/log"
  run_tool FAULT_LOG="$work/log" FAULT_EXEC_AT="$k" FAULT_EXEC="
    ( status=0; '$binary' /nonexistent-old /nonexistent-new >'$work/out.b' || status=\$?
      echo \$status >'$work/status.b' ) &
    sleep 0.3
    [ -e '$work/status.b' ] && echo ended >'$work/waited' || echo waiting >'$work/waited'"
  cp "$work/out" "$work/out.a"
  cp "$work/status" "$work/status.a"
  grep -q "^$k .* exec:0$" "$work/log" || complain "$what: the second run was not started: $(grep "^$k " "$work/log")"
  for _ in $(seq 200); do [ -e "$work/status.b" ] && break; sleep 0.1; done
  waited=$(cat "$work/waited" 2>/dev/null || echo unknown)
  [ "$waited" = waiting ] || complain "$what: the second run did not wait for the first ($waited)"
  check_pair "$what"
}

# name, then an awk condition on the reference log for the first run's call
mid_run_points=(
  "conf-read \$2 == \"read\" && \$3 == conf \"/conf.json\""
  "stream-read \$2 == \"read\" && index(\$3, conf \"/netsend/\") == 1"
  "receive-temp \$2 == \"openat\" && index(\$3, conf \"/netrecv/.\") == 1"
  "commit-flush \$2 == \"syncfs\""
  "fence \$2 == \"fsync\" && \$3 == conf \"/netsend\""
)

pairs=0
# An upgraded tree, and an unmanaged one that the first run moves aside.
for kind in managed unmanaged; do
  rm -rf "$work/tree"
  bash "$here/make_tree.sh" "$work/tree" "$streams"
  [ "$kind" = unmanaged ] && sed -i 's/"Manager": "studio-manager", //' "$work/tree/conf.json"
  reset_tree "$work/tree"
  tree_state >"$work/before.state"
  "$binary" /nonexistent-old /nonexistent-new >"$work/single.out" || complain "$kind: single run failed"
  expected=
  [ "$kind" = unmanaged ] && expected="<5> Moved $conf aside to $conf.old: it names no Manager"
  [ "$(cat "$work/single.out")" = "$expected" ] ||
    complain "$kind: single run printed: $(head -n 3 "$work/single.out")"
  tree_state >"$work/single.state"
  # The runs must have work to do, or the pairs prove nothing.
  cmp -s "$work/before.state" "$work/single.state" && complain "$kind: a single run changes nothing"
  reset_tree "$work/tree"
  : >"$work/reference.log"
  run_tool FAULT_LOG="$work/reference.log"

  rounds=8 delays="0.0005 0.001 0.002 0.003 0.005 0.008 0.012 0.016 0.02 0.03 0.05 0.08"
  [ "$kind" = unmanaged ] && rounds=3 delays="0.001 0.01"
  for i in $(seq "$rounds"); do
    reset_tree "$work/tree"
    pair_at_once "$kind: at once, round $i"
  done
  for delay in $delays; do
    reset_tree "$work/tree"
    pair_staggered "$kind: started ${delay}s apart" "$delay"
  done
  for point in "${mid_run_points[@]}"; do
    read -r name condition <<<"$point"
    k=$(awk -v conf="$conf" '{ if ('"$condition"') { print $1; exit } }' "$work/reference.log")
    # An unmanaged run ends once it has moved the folder aside.
    if [ -z "$k" ]; then
      [ "$kind" = unmanaged ] || complain "$kind: no call for $name"
      continue
    fi
    reset_tree "$work/tree"
    pair_mid_run "$kind: second run started at call $k ($name)" "$k"
  done
done
echo "pairs of runs: $pairs over a $(find "$work/tree" -type f | wc -l)-document tree"
exit "$faults_fail"
