#!/usr/bin/env bash
# Runs the upgrade binary at the real paths over a given /etc subtree, inside a
# private mount namespace with an overlay over /etc, so the host's /etc is
# never touched. A "sonorel" account exists only inside the overlay.
#
#   sandbox-run.sh BINARY TREE RESULT [ARG...]
#
# TREE holds entries as they should appear in /etc (sonorel/, ...). Every file
# of it gets the mtime 2001-01-01 before the run so that rewrites show. After
# the run RESULT holds: etc/ (copies of the /etc entries named by TREE, plus
# sonorel and sonorel.old, with mode, owner and mtime kept), stdout, status,
# uid (the numeric id of the "sonorel" account), and stat.before and
# stat.after: "PATH<TAB>INODE SIZE BLOCKS MTIME CTIME" of each file of those
# entries in /etc itself, just before and after the run (NUL-terminated,
# PATH below /etc, times in nanoseconds). SANDBOX_SETUP, when set,
# names a script run inside before the binary as "bash SCRIPT /etc UID", to
# make what a tree in git cannot hold (links of the account, odd names).
# Needs root.
set -euo pipefail
. "$(dirname "$(realpath "$0")")/sandbox.sh"

if [ "${1:-}" = "--inside" ]; then
  shift
  work=$1 binary=$2 uid=$3
  shift 3
  sandbox_setup_etc "$work" folder "$uid"
  [ -z "${SANDBOX_SETUP:-}" ] || bash "$SANDBOX_SETUP" /etc "$uid"
  file_stats() {
    (cd /etc && find $(cat "$work/names") -type f -printf '%p\t%i %s %b %T@ %C@\0' 2>/dev/null || true)
  }
  file_stats >"$work/result/stat.before"
  status=0
  "$binary" "$@" >"$work/result/stdout" || status=$?
  echo "$status" >"$work/result/status"
  file_stats >"$work/result/stat.after"
  mkdir -p "$work/result/etc"
  for name in $(cat "$work/names"); do
    if [ -e "/etc/$name" ] || [ -L "/etc/$name" ]; then
      cp -a "/etc/$name" "$work/result/etc/"
    fi
  done
  exit 0
fi

sandbox_need_root
binary=$(realpath "$1") tree=$(realpath "$2") result=$3
shift 3
mkdir -p "$result"
result=$(realpath "$result")
work=$(mktemp -d /tmp/sonorel-sandbox.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/upper" "$work/result"
cp -a "$tree/." "$work/upper/"
chown -R root:root "$work/upper"
find "$work/upper" -exec touch -h -d '2001-01-01 00:00:00' {} +
{ ls -A "$tree"; echo sonorel; echo sonorel.old; echo sonorel.earlier; } | sort -u >"$work/names"

uid=$(sandbox_free_id)
sandbox_reexec --inside "$work" "$binary" "$uid" "$@"
rm -rf "$result"/*
cp -a "$work/result/." "$result/"
echo "$uid" >"$result/uid"
