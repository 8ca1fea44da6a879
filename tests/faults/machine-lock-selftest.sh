#!/usr/bin/env bash
# machine-lock.sh against holders that note when they start and end: never
# more of them at once than the slots, and as many as the slots while more
# wait; the first slot is the file a lock of one slot has always had, so a
# run of an older tree holding it counts. The lock names are this test's
# own, so that it runs beside the tests that take the real ones.
#
#   machine-lock-selftest.sh [IGNORED...]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
[ "$(id -u)" = 0 ] || {
  echo "skipped: not root (the locks live in /run/lock)"
  exit 77
}
work=$(mktemp -d)
name=selftest-$$
folder=/run/lock
[ -d "$folder" ] && [ -w "$folder" ] || folder=${TMPDIR:-/tmp}
trap 'rm -rf "$work"; rm -f "$folder/sonorel-$name".*lock "$folder/sonorel-$name.lock"' EXIT
fail=0

# HOLDERS SLOTS: the most holders of NAME:SLOTS at once.
most_at_once() {
  local i
  : >"$work/log"
  for ((i = 0; i < $1; ++i)); do
    bash "$here/machine-lock.sh" "$name:$2" 60 \
      sh -c "echo + >>'$work/log'; sleep 1; echo - >>'$work/log'" >/dev/null &
  done
  wait
  awk '$1 == "+" { if (++n > most) most = n } $1 == "-" { --n } END { print most + 0 }' "$work/log"
}

while read -r case holders slots expected; do
  got=$(most_at_once "$holders" "$slots")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $case: $got holders at once, not $expected"
    fail=1
  fi
done <<'EOF'
one-slot           3 1 1
two-slots          4 2 2
three-slots        3 3 3
slots-beyond-need  2 5 2
EOF

# SLOTS: whether a holder of NAME:SLOTS, taken while another process holds
# the file of a lock of one slot, was let in while that process still held
# it ("early") or only once it let go ("after"). Judged by that process, not
# by a clock, so that a slow machine does not read as a wait.
beside_old() {
  flock "$folder/sonorel-$name.lock" sleep 5 &
  local old=$! i
  for ((i = 0; i < 200; ++i)); do
    flock -n "$folder/sonorel-$name.lock" true 2>/dev/null || break
    sleep 0.05
  done
  bash "$here/machine-lock.sh" "$name:$1" 60 true >/dev/null
  if kill -0 "$old" 2>/dev/null; then echo early; else echo after; fi
  wait
}
got=$(beside_old 1)
[ "$got" = after ] || { echo "FAIL: one slot did not wait for the old lock file"; fail=1; }
got=$(beside_old 2)
[ "$got" = early ] || { echo "FAIL: two slots waited for the old lock file with the second free"; fail=1; }

if bash "$here/machine-lock.sh" "$name:none" 60 true >"$work/out" 2>&1; then
  echo "FAIL: a lock of no number of slots was taken"
  fail=1
fi
[ "$(cat "$work/out")" = "machine-lock: no number of slots: $name:none" ] || {
  echo "FAIL: the refusal of no number of slots said: $(cat "$work/out")"
  fail=1
}
[ "$fail" = 0 ] && echo "machine-lock: slots and the old lock file held"
exit "$fail"
