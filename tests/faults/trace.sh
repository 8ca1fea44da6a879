#!/usr/bin/env bash
# What an undisturbed upgrade must do on the way that its outcome does not
# show, read from the shim's log of its calls: temporary files are private
# from their creation, a converted stream is written once, every file system
# that holds a staged file is flushed before the first rename, and a move
# aside is made durable in the folder it happened in. Also: a temporary name
# that something else took meanwhile is not reused.
#
#   trace.sh BINARY SHIM
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2")
. "$here/lib.sh"
faults_enter_sandbox "$@"

reference_tree 7
log=$work/reference.log

# The creating calls, as "call path mode".
awk '$4 ~ /^mode:/ { print $1, $3, substr($4, 6) }' "$log" >"$work/creates"
temps=$(awk -v conf="$conf" "$temporary_awk"'temporary($2)' "$work/creates" | wc -l)
[ "$temps" -gt 5 ] || complain "only $temps temporary files created"
# Stream documents hold keys: a file readable by others even for a moment
# has leaked them, whatever fchmod does afterwards.
awk -v conf="$conf" '$3 != "0600" { print "FAIL: " $2 " created with mode " $3 " (call " $1 ")"; bad = 1 }
  END { exit bad }' "$work/creates" || faults_fail=1

check_temps_checked "undisturbed" "$log"

# Each temporary file is renamed or removed; a
# stream the local-play step converts is renamed once, in its converted
# form, though the stream step upgraded it too: the stream step's version
# is held in memory within a budget (beyond it, written when it is staged,
# and removed, never renamed, when the conversion replaces it).
recorded_stores "$work/record-streams" >"$work/stream-stores"
awk -F'\t' '
  FILENAME == ARGV[1] { if ($2 == "f") final[$1] = $6; next }
  FILENAME == ARGV[2] { streamed[$2] = $3; next }
  $1 ~ /^netsend\// && ($1 in final) && final[$1] != streamed[$1] { print $1 }
' "$work/final.snap" "$work/stream-stores" <(awk -F'\t' '{ print $2 }' "$work/stores") |
  sort -u >"$work/converted"
[ -s "$work/converted" ] || complain "no stream is converted: the check proves nothing"
awk -v conf="$conf" "$temporary_awk"'
  FILENAME == ARGV[1] { converted[conf "/" $1] = 1; next }
  function document(t,  path, name) {
    path = t; sub(/\/\.[^\/]*$/, "", path); name = t; sub(/^.*\/\./, "", name)
    sub(/\.[0-9a-f]+\.kbtmp$/, "", name); return path "/" name
  }
  $2 == "openat" && $4 ~ /^mode:/ && temporary($3) { temps[document($3)]++; created[$3] = 1; next }
  $2 ~ /^unlink/ && ($3 in created) { removed[document($3)]++; next }
  $2 ~ /^rename/ && !temporary($3) { renames[$3]++ }
  END {
    for (p in converted) {
      if (renames[p] != 1) { print "FAIL: converted " p " renamed " renames[p] + 0 " times"; bad = 1 }
      if (temps[p] > 2) { print "FAIL: converted " p " got " temps[p] + 0 " temporary files"; bad = 1 }
    }
    for (p in temps) if (temps[p] - removed[p] != renames[p]) {
      print "FAIL: " p ": " temps[p] " temporary files, " removed[p] + 0 " removed, " renames[p] + 0 " renames"; bad = 1
    }
    exit bad
  }' "$work/converted" "$log" || faults_fail=1
echo "converted streams written once: $(paste -sd' ' "$work/converted")"

# A temporary name taken between the sweep and the store (a leftover the
# sweep could not remove, or a file planted there): the store picks another
# name, and the file found there is left alone. getrandom gives a fixed value,
# so the names a run picks are known in advance.
random=0123456789abcdef
reset_tree "$work/tree"
: >"$work/named.log"
run_tool FAULT_RANDOM=$random FAULT_LOG="$work/named.log"
for document in conf.json netsend/s002.json netsend/s001.json netrecv/a-main.json; do
  what="name of $document taken"
  taken=$(awk -v conf="$conf" -v d="$document" "$temporary_awk"'
    $2 == "openat" && $4 ~ /^mode:/ && temporary($3) {
      name = $3; sub(/^.*\/\./, "", name); sub(/\.[0-9a-f]+\.kbtmp$/, "", name)
      folder = $3; sub(/\/[^\/]*$/, "", folder)
      if (folder "/" name == conf "/" d) { print $1, $3; exit }
    }' "$work/named.log")
  [ -n "$taken" ] || { complain "$what: no temporary file for it"; continue; }
  read -r k temp <<<"$taken"
  reset_tree "$work/tree"
  : >"$work/log"
  run_tool FAULT_RANDOM=$random FAULT_LOG="$work/log" FAULT_EXEC_AT="$k" \
    FAULT_EXEC="printf 'not yours' >'$temp'"
  grep -q "^$k openat $temp .*exec:0$" "$work/log" ||
    complain "$what: nothing planted at call $k: $(grep "^$k " "$work/log")"
  [ "$(cat "$work/status")" = 0 ] || complain "$what: exit $(cat "$work/status"): $(head -n 3 "$work/out")"
  [ -s "$work/out" ] && complain "$what: printed: $(head -n 3 "$work/out")"
  [ "$(cat "$temp" 2>/dev/null)" = "not yours" ] || complain "$what: the file at $temp was changed or removed"
  rm -f "$temp"
  snapshot "$conf" | diff "$work/final.snap" - >"$work/diff" ||
    complain "$what: tree differs from an undisturbed upgrade: $(head -n 6 "$work/diff")"
done

# With the stream folder on a file system of its own, both file systems
# are flushed before anything is renamed. A mount is taken only where a
# link of root's leads, as an administrator puts a folder elsewhere.
reset_tree "$work/tree"
split=$conf/.netsend-fs
mkdir "$split"
mount -t tmpfs -o mode=0755,size=16m tmpfs "$split"
cp -a "$conf/netsend/." "$split/"
rm -rf "$conf/netsend"
ln -s .netsend-fs "$conf/netsend"
: >"$work/split.log"
run_tool FAULT_LOG="$work/split.log"
[ "$(cat "$work/status")" = 0 ] || complain "split: exit $(cat "$work/status"): $(head -n 3 "$work/out")"
snapshot "$conf" | sed -e $'/^netsend\tl\t/d' -e 's|^\.netsend-fs|netsend|' | sort |
  diff "$work/final.snap" - >"$work/diff" ||
  complain "split: tree differs from an undisturbed upgrade: $(head -n 6 "$work/diff")"
[ "$(stat -c %d "$conf")" != "$(stat -c %d "$conf/netsend")" ] || complain "split: one file system only"
awk -v conf="$conf" "$temporary_awk"'
  $2 ~ /^rename/ { exit }
  $2 == "syncfs" { print "synced", $3 }
  $2 == "openat" && $4 ~ /^mode:/ && temporary($3) { folder = $3; sub(/\/[^\/]*$/, "", folder); print "staged", folder }
' "$work/split.log" | sort -u | while read -r kind path; do
  echo "$kind $(stat -c %d "$path")"
done | sort -u >"$work/devices"
grep -q '^staged' "$work/devices" || complain "split: nothing staged before the first rename"
while read -r kind device; do
  [ "$kind" = staged ] || continue
  grep -qx "synced $device" "$work/devices" ||
    complain "split: file system $device holds a staged file, but is not flushed before the first rename"
done <"$work/devices"
[ "$(grep -c '^staged' "$work/devices")" = 2 ] || complain "split: staged on $(grep -c '^staged' "$work/devices") file system(s), not 2"
umount "$split"

# A folder moved aside is durable only once the folder it was renamed in
# is flushed.
sed 's/"Manager": "studio-manager", //' "$work/tree/conf.json" >"$work/unmanaged.json"
reset_tree "$work/tree"
cp "$work/unmanaged.json" "$conf/conf.json"
: >"$work/aside.log"
run_tool FAULT_LOG="$work/aside.log"
[ "$(cat "$work/status")" = 0 ] && [ -d "$conf.old" ] && [ ! -e "$conf" ] ||
  complain "move aside: exit $(cat "$work/status"), $(ls -d "$conf"* 2>&1)"
awk -v conf="$conf" -v parent="${conf%/*}" '
  $2 ~ /^rename/ && $3 == conf ".old" { moved = $1; next }
  moved && $2 == "fsync" && $3 == parent { flushed = $1 }
  END {
    if (!moved) { print "FAIL: move aside: no rename of " conf; exit 1 }
    if (!flushed) { print "FAIL: move aside: no fsync of " parent " after the rename (call " moved ")"; exit 1 }
    print flushed > "/dev/stderr"
  }' "$work/aside.log" 2>"$work/aside.flush" || faults_fail=1

# That flush failing: the move happened, but is not told as durable; the run
# says so and fails, as a store whose folder flush failed does.
flush=$(cat "$work/aside.flush")
if [ -n "$flush" ]; then
  reset_tree "$work/tree"
  cp "$work/unmanaged.json" "$conf/conf.json"
  run_tool FAULT_AT="$flush"
  expected="<3> Failed to flush the folder ${conf%/*}: Input/output error
<3> Moved $conf aside to $conf.old, but the move may not survive a power cut
<3> Failed upgrading sonorel conf file"
  [ "$(cat "$work/status")" = 1 ] || complain "move aside, flush failed: exit $(cat "$work/status")"
  [ "$(cat "$work/out")" = "$expected" ] ||
    complain "move aside, flush failed: trail differs: $(diff <(echo "$expected") "$work/out")"
  [ -d "$conf.old" ] && [ ! -e "$conf" ] || complain "move aside, flush failed: $(ls -d "$conf"* 2>&1)"
fi
exit "$faults_fail"
