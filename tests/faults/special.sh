#!/usr/bin/env bash
# conf.json is no regular file: a FIFO (one with a writer that never stops
# too), a link to one, a character device that reads as empty or endless, a
# terminal without a controlling one, a folder, a link loop. The run must end
# (a timeout catches a hang) with status 1 and its exact trail, and leave
# every file of the tree as it was.
#
#   special.sh BINARY SHIM
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2")
. "$here/lib.sh"
faults_enter_sandbox "$@"

bash "$here/make_tree.sh" "$work/tree" 7
rm "$work/tree/conf.json"
# Outside the tree, in a folder only root writes (the namespace's own /run):
# past a link of root's, only the FIFO itself is to be refused.
outside=/run/sonorel-outside
mkdir -p "$outside"

refused=$'<3> Failed loading file: unable to open /etc/sonorel/conf.json: not a regular file\n<3> Failed upgrading sonorel conf file\n'
no_device=$'<3> Failed loading file: unable to open /etc/sonorel/conf.json: No such device or address\n<3> Failed upgrading sonorel conf file\n'
loop=$'<3> Failed loading file: unable to open /etc/sonorel/conf.json: Too many levels of symbolic links\n<3> Failed upgrading sonorel conf file\n'

# name|how conf.json is made, in the configuration folder|expected output
cases=(
  "fifo|mkfifo conf.json|$refused"
  "fifo-with-writer|mkfifo conf.json; (exec yes '{}' >conf.json) & writer=\$!|$refused"
  "link-to-fifo|mkfifo pipe; ln -s pipe conf.json|$refused"
  "link-to-outside-fifo|mkfifo '$outside/pipe'; ln -s '$outside/pipe' conf.json|$refused"
  "null-device|mknod conf.json c 1 3|$refused"
  "zero-device|mknod conf.json c 1 5|$refused"
  "link-to-null|ln -s /dev/null conf.json|$refused"
  "link-to-zero|ln -s /dev/zero conf.json|$refused"
  "terminal-device|mknod conf.json c 5 0|$no_device"
  "folder|mkdir conf.json; echo '{}' >conf.json/conf.json|$refused"
  "link-loop|ln -s conf.json conf.json|$loop"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name setup expected <<<"$entry"
  expected=${entry##*|}
  reset_tree "$work/tree"
  rm -f "$outside/pipe"
  writer=
  (cd "$conf" && eval "$setup" && echo "$writer" >"$work/writer")
  writer=$(cat "$work/writer")
  snapshot "$conf" >"$work/before.snap"
  snapshot "$outside" >"$outside.snap"
  status=0
  # A session of its own: no controlling terminal, so the terminal case is
  # the same wherever the tests run.
  timeout -k 5 20 setsid "$binary" /nonexistent-old /nonexistent-new >"$work/out" 2>"$work/stderr" ||
    status=$?
  [ -z "$writer" ] || kill "$writer" 2>/dev/null || true
  case $status in
  1) ;;
  124 | 137) complain "$name: the run hangs" ;;
  *) complain "$name: exit $status, expected 1" ;;
  esac
  diff -u <(printf '%s' "$expected") "$work/out" >"$work/diff" || complain "$name: trail differs: $(cat "$work/diff")"
  [ -s "$work/stderr" ] && complain "$name: wrote to standard error: $(head -n 3 "$work/stderr")"
  snapshot "$conf" | diff "$work/before.snap" - >"$work/diff" ||
    complain "$name: the tree changed: $(head -n 6 "$work/diff")"
  snapshot "$outside" | diff "$outside.snap" - >/dev/null || complain "$name: a file outside the tree changed"
  echo "$name: exit $status, $(wc -l <"$work/out") line(s)"
done
exit "$faults_fail"
