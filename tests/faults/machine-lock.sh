#!/usr/bin/env bash
# Runs a test that uses something of the machine's own (loop devices, the
# NAND simulator, the kernel's lease-break time) while holding one of the
# SLOTS locks of NAME (default 1), which every such test of that NAME
# takes, in any ctest run on this machine (ctest's RUN_SERIAL and
# RESOURCE_LOCK order the tests of one run only). LIMIT seconds count from
# when the lock is held, so the wait for another run's test is no part of
# this test's own time.
#
#   machine-lock.sh NAME[:SLOTS] LIMIT COMMAND [ARG...]
set -euo pipefail
name=${1%%:*} slots=1 limit=$2
[ "$name" = "$1" ] || slots=${1#*:}
[[ $slots =~ ^[1-9][0-9]*$ ]] || { echo "machine-lock: no number of slots: $1"; exit 2; }
shift 2
# Such a test needs root and skips at once without it.
[ "$(id -u)" = 0 ] || exec "$@"
folder=/run/lock
[ -d "$folder" ] && [ -w "$folder" ] || folder=${TMPDIR:-/tmp}
# The first slot's file is the one a NAME of one slot has ever had, so that
# runs of trees before and after slots count each other.
lock_file() {
  if [ "$1" = 1 ]; then
    echo "$folder/sonorel-$name.lock"
  else
    echo "$folder/sonorel-$name.$1.lock"
  fi
}
waited=$(date +%s)
# Held by this shell until it ends; the test's own processes do not have it.
held=
until [ -n "$held" ]; do
  for ((slot = 1; slot <= slots; ++slot)); do
    exec 3>>"$(lock_file "$slot")"
    if flock -n 3; then
      held=$slot
      break
    fi
    exec 3>&-
  done
  [ -n "$held" ] || sleep 1
done
waited=$(($(date +%s) - waited))
[ "$waited" -lt 2 ] || echo "machine-lock: waited $waited s for the lock $name"
status=0
timeout -k 10 "$limit" "$@" 3>&- || status=$?
[ "$status" != 124 ] || echo "machine-lock: $name: stopped after $limit s"
exit "$status"
