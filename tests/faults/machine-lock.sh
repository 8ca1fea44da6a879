#!/usr/bin/env bash
# Runs a test that uses something of the machine's own (loop devices, the
# NAND simulator, the kernel's lease-break time) while holding the lock
# NAME, which every such test of that NAME takes, in any ctest run on this
# machine (ctest's RUN_SERIAL and RESOURCE_LOCK order the tests of one run
# only). LIMIT seconds count from when the lock is held, so the wait for
# another run's test is no part of this test's own time.
#
#   machine-lock.sh NAME LIMIT COMMAND [ARG...]
set -euo pipefail
name=$1 limit=$2
shift 2
# Such a test needs root and skips at once without it.
[ "$(id -u)" = 0 ] || exec "$@"
folder=/run/lock
[ -d "$folder" ] && [ -w "$folder" ] || folder=${TMPDIR:-/tmp}
waited=$(date +%s)
# Held by this shell until it ends; the test's own processes do not have it.
exec 3>>"$folder/sonorel-$name.lock"
flock 3
waited=$(($(date +%s) - waited))
[ "$waited" -lt 2 ] || echo "machine-lock: waited $waited s for the lock $name"
status=0
timeout -k 10 "$limit" "$@" 3>&- || status=$?
[ "$status" != 124 ] || echo "machine-lock: $name: stopped after $limit s"
exit "$status"
