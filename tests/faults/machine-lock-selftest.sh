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

# SLOTS: the seconds a holder of NAME:SLOTS waited while another process
# held the file of a lock of one slot for 2 s.
waited_beside_old() {
  flock "$folder/sonorel-$name.lock" sleep 2 &
  sleep 0.5
  local started=$SECONDS
  bash "$here/machine-lock.sh" "$name:$1" 60 true >/dev/null
  echo $((SECONDS - started))
  wait
}
got=$(waited_beside_old 1)
[ "$got" -ge 1 ] || { echo "FAIL: one slot did not wait for the old lock file ($got s)"; fail=1; }
got=$(waited_beside_old 2)
[ "$got" = 0 ] || { echo "FAIL: two slots waited $got s with the second free"; fail=1; }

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
