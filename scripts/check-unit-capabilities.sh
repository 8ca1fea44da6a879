#!/usr/bin/env bash
# Runs the end-to-end cases with the tool held to what the example unit
# leaves it: the capabilities of its CapabilityBoundingSet= (root keeps no
# other), NoNewPrivileges= and its UMask=. A capability the tool needs and
# the unit drops fails a case here, not a device's first boot.
#
#   check-unit-capabilities.sh BINARY UNIT CASES_DIR
set -euo pipefail
binary=$(realpath "$1") unit=$2 cases=$3
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d /tmp/sonorel-caps.XXXXXX)
trap 'rm -rf "$work"' EXIT

caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit")
umask=$(sed -n 's/^UMask=//p' "$unit")
[ -n "$caps" ] && [ -n "$umask" ] || { echo "FAIL: no CapabilityBoundingSet= or UMask= in $unit"; exit 1; }
grep -qx NoNewPrivileges=yes "$unit" || { echo "FAIL: no NoNewPrivileges=yes in $unit"; exit 1; }
bounding=-all
for cap in $caps; do
  name=${cap#CAP_}
  bounding+=",+${name,,}"
done
echo "capabilities: $caps; umask $umask"
cat >"$work/capped" <<WRAPPER
#!/bin/sh
umask $umask
exec setpriv --bounding-set $bounding --inh-caps=-all --no-new-privs -- "$binary" "\$@"
WRAPPER
chmod +x "$work/capped"

fail=0 count=0
for case in "$cases"/*/; do
  count=$((count + 1))
  if ! report=$(bash "$here/../tests/e2e/run_case.sh" "$work/capped" "$case" 2>&1); then
    echo "FAIL: $(basename "$case"): $report"
    fail=1
  fi
done
[ "$fail" = 0 ] && echo "$count cases pass within the unit's capabilities"
exit $fail
