#!/usr/bin/env bash
# A full disk and a read-only folder under the real binary: the store fails
# with its trail, the earlier content stays, no temporary file remains, and
# once there is room again (or the folder is writable) a plain run finishes.
#
#   storage.sh BINARY SHIM CASE    CASE: full-disk, full-disk-streams,
#                                        read-only, read-only-streams,
#                                        read-only-leftover
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2") case=$3
. "$here/lib.sh"
faults_enter_sandbox "$@"

# A stream document bigger than the one block the full disk has left.
write_big_stream() {
  local notes
  notes=$(head -c 12000 /dev/zero | tr '\0' 'n')
  printf '{"Profile": "default", "Notes": "%s",\n "Source": {"Type": "alsa", "Device": "hw:0,0"}, "Sinks": [{"Address": "192.0.2.9"}]}\n' \
    "$notes" >"$1/netsend/a-big.json"
  chmod 0644 "$1/netsend/a-big.json"
}

expect_run() {
  local expected_status=$1 expected_out=$2
  run_tool
  [ "$(cat "$work/status")" = "$expected_status" ] ||
    complain "$case: exit $(cat "$work/status"), expected $expected_status"
  diff -u <(printf '%s' "$expected_out") "$work/out" || complain "$case: trail differs"
  [ "$(count_temps)" = 0 ] || complain "$case: temporary file left"
}

# The documents named are upgraded as an undisturbed run leaves them; every
# other one holds its earlier content.
expect_upgraded_only() {
  local state
  state=$(snapshot "$conf")
  awk -F'\t' -v what="$case" -v list=" $* " '
    FILENAME == ARGV[1] { before[$1] = $0; next }
    FILENAME == ARGV[2] { after[$1] = $0; next }
    $2 == "f" && $1 != "filler" && $1 !~ /\.kbtmp(\.|$)/ {
      want = index(list, " " $1 " ") ? after[$1] : before[$1]
      if ($0 != want) { print "FAIL: " what ": " $1 " is " $0 ", expected " want; bad = 1 }
    }
    END { exit bad }' "$work/before.snap" "$work/final.snap" - <<<"$state" || faults_fail=1
}

recover() {
  run_tool
  [ "$(cat "$work/status")" = 0 ] || complain "$case: recovery run exit $(cat "$work/status"): $(cat "$work/out")"
  snapshot "$conf" | grep -v '^filler' | diff "$work/final.snap" - ||
    complain "$case: recovered tree differs from an undisturbed upgrade"
}

bash "$here/make_tree.sh" "$work/tree" 3
write_big_stream "$work/tree"
prepare_reference "$work/tree"
[ "$faults_fail" = 0 ] || exit 1
reset_tree "$work/tree"

case $case in
full-disk | full-disk-streams)
  # A small tmpfs holds the folder; a filler takes every block, or every
  # block but one, which is room for the main document but not the big one.
  mount -t tmpfs -o size=256k,mode=0755 tmpfs "$conf"
  reset_tree "$work/tree"
  [ "$case" = full-disk-streams ] && head -c 4096 /dev/zero >"$conf/room"
  dd if=/dev/zero of="$conf/filler" bs=4096 2>/dev/null || true
  rm -f "$conf/room"
  if [ "$case" = full-disk ]; then
    expect_run 1 $'<3> Failed to write /etc/sonorel/conf.json: No space left on device\n<3> Failed to store /etc/sonorel/conf.json\n<3> Failed upgrading sonorel conf file\n'
    expect_upgraded_only
  else
    expect_run 1 $'<3> Failed to write /etc/sonorel/netsend/a-big.json: No space left on device\n<3> Failed to store /etc/sonorel/netsend/a-big.json\n<3> Failed to iterate through all files in /etc/sonorel/netsend\n<3> Failed upgrading netsend conf file(s)\n'
    expect_upgraded_only conf.json
  fi
  rm "$conf/filler"
  recover
  ;;
read-only | read-only-streams | read-only-leftover)
  folder=$conf
  [ "$case" = read-only-streams ] && folder=$conf/netsend
  [ "$case" = read-only-leftover ] && printf '{"Profile": ' >"$conf/.conf.json.00c0ffee00c0ffee.kbtmp"
  mount --bind "$folder" "$folder"
  mount -o remount,bind,ro "$folder"
  case $case in
  read-only)
    expect_run 1 $'<3> Failed to create a temporary file for /etc/sonorel/conf.json: Read-only file system\n<3> Failed to store /etc/sonorel/conf.json\n<3> Failed upgrading sonorel conf file\n'
    expect_upgraded_only ;;
  read-only-streams)
    expect_run 1 $'<3> Failed to create a temporary file for /etc/sonorel/netsend/a-big.json: Read-only file system\n<3> Failed to store /etc/sonorel/netsend/a-big.json\n<3> Failed to iterate through all files in /etc/sonorel/netsend\n<3> Failed upgrading netsend conf file(s)\n'
    expect_upgraded_only conf.json ;;
  read-only-leftover)
    run_tool
    [ "$(cat "$work/status")" = 1 ] || complain "$case: exit $(cat "$work/status"), expected 1"
    # The leftover cannot go, but what stops the run is the store.
    diff -u <(printf '<3> Failed to create a temporary file for /etc/sonorel/conf.json: Read-only file system\n<3> Failed to store /etc/sonorel/conf.json\n<3> Failed upgrading sonorel conf file\n') "$work/out" ||
      complain "$case: trail differs"
    expect_upgraded_only ;;
  esac
  umount "$folder"
  recover
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
echo "$case: $([ "$faults_fail" = 0 ] && echo passed || echo failed)"
exit "$faults_fail"
