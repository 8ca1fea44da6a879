#!/usr/bin/env bash
# Swaps a folder of the tree for a symlink to a root-only folder while a run
# is under way, at chosen calls (the shim runs the swap just before them).
# The tool holds every folder it has opened, so it must go on in the folder
# it opened: nothing may appear or change in the folder the link points to,
# and the folder moved aside must come out as an undisturbed upgrade.
#
#   swap.sh BINARY SHIM
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2")
. "$here/lib.sh"
faults_enter_sandbox "$@"

reference_tree 7

# Inside the overlay, so the host's /etc stays clean.
bait=/etc/root-only

# The number of the first reference call that the awk condition picks.
call_where() {
  awk -v conf="$conf" "$temporary_awk"'{ if ('"$1"') { print $1; exit } }' "$work/reference.log"
}
last_call_where() {
  awk -v conf="$conf" "$temporary_awk"'{ if ('"$1"') last = $1 } END { print last }' "$work/reference.log"
}

# name, folder swapped ("." for the configuration folder itself), the call
swaps=(
  "first-stream-read netsend $(call_where '$2 == "read" && index($3, conf "/netsend/") == 1')"
  "first-stream-temp netsend $(call_where '$2 == "openat" && index($3, conf "/netsend/") == 1 && temporary($3)')"
  "last-stream-temp netsend $(last_call_where '$2 == "openat" && index($3, conf "/netsend/") == 1 && temporary($3)')"
  "first-stream-rename netsend $(call_where '$2 == "renameat" && index($3, conf "/netsend/") == 1')"
  "stream-folder-flush netsend $(call_where '$2 == "fsync" && $3 == conf "/netsend"')"
  "first-receive-read netrecv $(call_where '$2 == "read" && index($3, conf "/netrecv/") == 1')"
  "first-receive-temp netrecv $(call_where '$2 == "openat" && index($3, conf "/netrecv/") == 1 && temporary($3)')"
  "receive-rename netrecv $(last_call_where '$2 == "renameat" && index($3, conf "/netrecv/") == 1')"
  "conf-read . $(call_where '$2 == "read" && $3 == conf "/conf.json"')"
  "stream-folder-open . $(call_where '$2 ~ /^openat2?$/ && $3 == conf "/netsend"')"
  "commit-flush . $(call_where '$2 == "syncfs"')"
)

for swap in "${swaps[@]}"; do
  read -r name folder k <<<"$swap"
  what="swap of $folder at call $k ($name)"
  [ -n "$k" ] || { complain "$name: no such call in the reference run"; continue; }
  reset_tree "$work/tree"
  if [ "$folder" = . ]; then place=$conf; else place=$conf/$folder; fi
  # The folder the link points to holds the documents the run would upgrade
  # there, so a tool that followed the link would find work to do.
  rm -rf "$bait" "$place.real"
  cp -a "$work/tree/$folder" "$bait"
  chown -R root:root "$bait"
  chmod 0700 "$bait"
  snapshot "$bait" >"$work/bait.snap"
  : >"$work/log"
  run_tool FAULT_LOG="$work/log" FAULT_EXEC_AT="$k" \
    FAULT_EXEC="mv '$place' '$place.real' && ln -s '$bait' '$place'"
  status=$(cat "$work/status")
  echo "$what: exit $status, $(wc -l <"$work/out") line(s) printed"
  grep -qx "$k [a-z_0-9]* [^ ]*\( mode:[0-7]*\)\? exec:0" "$work/log" ||
    { complain "$what: the swap did not run: $(grep "^$k " "$work/log")"; continue; }
  [ -L "$place" ] && [ -d "$place.real" ] || { complain "$what: the swap was undone"; continue; }
  snapshot "$bait" | diff "$work/bait.snap" - >"$work/diff" ||
    complain "$what: the root-only folder changed: $(head -n 6 "$work/diff")"
  [ "$status" = 0 ] || complain "$what: exit $status"
  [ -s "$work/out" ] && complain "$what: printed: $(head -n 3 "$work/out")"
  rm "$place"
  mv "$place.real" "$place"
  snapshot "$conf" | diff "$work/final.snap" - >"$work/diff" ||
    complain "$what: the folder moved aside is not the upgraded one: $(head -n 6 "$work/diff")"
done
exit "$faults_fail"
