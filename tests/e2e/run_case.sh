#!/usr/bin/env bash
# One end-to-end case of the real binary at the real paths.
#
#   run_case.sh BINARY CASE
#
# CASE holds before/ (entries of /etc), after/ (the expected /etc entries,
# byte for byte), and optionally args (one argument per line; default: two
# prefixes that do not exist), stdout (default: empty), status (default: 0)
# and written (paths below /etc that the run must rewrite: mode 0640, owner
# "sonorel", new mtime; every other file must keep its old mtime), and setup
# (run as "bash setup ROOT UID" over /etc before the run and over a copy of
# after/ before the comparison, for entries git cannot hold: links owned by
# the account, names with control characters; it gives them the old mtime),
# native-only (the reason why the case cannot hold under an emulator; it is
# skipped there), and wrap (the binary is run as "bash wrap BINARY ARG...", inside, for what
# surrounds the run: a memory limit, a closed reader, a process racing it).
# Symlinks are compared as links. The kept set (/etc/sonorel.earlier) is
# compared like any entry: its documents are the earlier files themselves,
# so they keep the old mtime; only its record "upgrade" is new, and in
# after/ "@RELEASE@" there stands for the binary's release. The set must be
# root's with no access for others. A dry run (-n, --dry-run, --diff in
# args) sees /etc read-only, so that any write of it fails the case.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/lib.sh"
binary=$1 case=$(realpath "$2")
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
e2e_skip_under_emulator "$case" "$binary"
e2e_case_args "$case"

host_before=$(e2e_host_etc)
result=$(mktemp -d /tmp/sonorel-case.XXXXXX)
trap 'rm -rf "$result"' EXIT
mkdir -p "$case/before"
setup=
[ -f "$case/setup" ] && setup=$case/setup
tool=$(e2e_wrapped_tool "$case" "$(e2e_dry_read_only "$(realpath "$binary")" "$result")" "$result")
SANDBOX_SETUP=$setup "$here/../../scripts/sandbox-run.sh" "$tool" "$case/before" "$result/run" "${args[@]}"
host_after=$(e2e_host_etc)

fail=0
complain() { echo "FAIL: $*"; fail=1; }

[ "$host_before" = "$host_after" ] || complain "the host's /etc changed"

expected_status=0
[ -f "$case/status" ] && expected_status=$(cat "$case/status")
status=$(cat "$result/run/status")
[ "$status" = "$expected_status" ] || complain "exit status $status, expected $expected_status"

expected_stdout=/dev/null
[ -f "$case/stdout" ] && expected_stdout=$case/stdout
diff -u "$expected_stdout" "$result/run/stdout" || complain "standard output differs"

uid=$(cat "$result/run/uid")
mkdir -p "$case/after" "$result/expected"
cp -a "$case/after/." "$result/expected/"
release=$("$binary" --version | sed -n 's/^sonorel-upgrade //p')
record=$result/expected/sonorel.earlier/upgrade
[ ! -f "$record" ] || sed -i "s/@RELEASE@/$release/" "$record"
[ -z "$setup" ] || bash "$setup" "$result/expected" "$uid"

# A file of /etc that claims more than 64 MiB (a hole that setup made) is not
# read whole: it must be the very file it was before the run (inode, size,
# allocated blocks, mtime and ctime in /etc unchanged), and its copy must
# have the expected size and first MiB. Both copies are then emptied (their
# mtimes kept) for diff, which compares the rest.
declare -A stat_before=() stat_after=()
while IFS= read -r -d '' line; do stat_before[${line%$'\t'*}]=${line##*$'\t'}; done <"$result/run/stat.before"
while IFS= read -r -d '' line; do stat_after[${line%$'\t'*}]=${line##*$'\t'}; done <"$result/run/stat.after"
while IFS= read -r -d '' file; do
  rel=${file#"$result/expected/"}
  got=$result/run/etc/$rel
  [ -f "$got" ] && [ ! -L "$got" ] && [ -n "${stat_before[$rel]:-}" ] || continue
  size=$(stat -c %s "$got") expected_size=$(stat -c %s "$file")
  [ "$size" = "$expected_size" ] || complain "$rel: $size bytes, expected $expected_size"
  cmp -s -n $((1 << 20)) "$file" "$got" || complain "$rel: its first MiB differs"
  [ "${stat_before[$rel]}" = "${stat_after[$rel]:-}" ] ||
    complain "$rel: changed in /etc (inode size blocks mtime ctime ${stat_before[$rel]}, after the run ${stat_after[$rel]:-none})"
  for copy in "$file" "$got"; do
    touch -r "$copy" "$result/mtime"
    truncate -s 0 "$copy"
    touch -r "$result/mtime" "$copy"
  done
done < <(find "$result/expected" -type f -size +64M -print0)
diff -r --no-dereference "$result/expected" "$result/run/etc" || complain "tree differs"

written=()
[ -f "$case/written" ] && mapfile -t written <"$case/written"
old=$(date -d '2001-01-01 00:00:00' +%s)
while IFS= read -r -d '' file; do
  rel=${file#"$result/run/etc/"}
  read -r mode owner group mtime < <(stat -c '%a %u %g %Y' "$file")
  # Not grep -q: it would leave before printf's next line, whose SIGPIPE then
  # fails the pipeline (pipefail) now and then.
  if [ "$rel" = sonorel.earlier/upgrade ]; then
    [ "$mode $owner" = "600 0" ] || complain "$rel: mode/owner $mode $owner, expected 600 0"
  elif printf '%s\n' "${written[@]}" | grep -xF -- "$rel" >/dev/null; then
    [ "$mode $owner $group" = "640 $uid $uid" ] ||
      complain "$rel: mode/owner/group $mode $owner $group, expected 640 $uid $uid"
    [ "$mtime" != "$old" ] || complain "$rel: not rewritten"
  else
    [ "$mtime" = "$old" ] || complain "$rel: rewritten, expected untouched"
  fi
done < <(find "$result/run/etc" -type f -print0)
if [ -d "$result/run/etc/sonorel.earlier" ]; then
  while IFS= read -r -d '' folder; do
    [ "$(stat -c '%a %u' "$folder")" = "700 0" ] ||
      complain "${folder#"$result/run/etc/"}: mode/owner $(stat -c '%a %u' "$folder"), expected 700 0"
  done < <(find "$result/run/etc/sonorel.earlier" -type d -print0)
fi
for rel in "${written[@]}"; do
  [ -f "$result/run/etc/$rel" ] || complain "$rel: expected to be written, missing"
done
exit $fail
