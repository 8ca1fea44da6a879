#!/usr/bin/env bash
# Counts what ctest runs of a build folder did, per label: the tests of
# BUILD with the label that passed, failed or were skipped in the LOGs
# (ctest's output; a test that no log names counts as failed, so a run cut
# short cannot pass for a smaller one). Prints "LABEL PASSED FAILED SKIPPED"
# for each label, in the order given ("all": every label of BUILD).
#
#   ctest-counts.sh BUILD LABELS LOG...
set -euo pipefail
build=$1 labels=$2
shift 2
if [ "$labels" = all ]; then
  labels=$(ctest --test-dir "$build" --print-labels | sed -n 's/^  *//p')
fi
for label in $labels; do
  ctest --test-dir "$build" -N -L "^$label\$" | sed -n "s/^ *Test *#[0-9]*: /$label /p"
done | awk '
  FILENAME == "-" { names[++n] = $2; label[n] = $1; next }
  match($0, /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /) {
    rest = substr($0, RLENGTH + 1)
    name = rest; sub(/ .*/, "", name)
    # After the name and its dots: Passed, ***Failed, ***Skipped, ***Timeout,
    # ***Exception: ..., ***Not Run (Disabled), then the time.
    sub(/.*\.\.\. */, "", rest); sub(/^\*+/, "", rest); sub(/ +[0-9.]+ sec$/, "", rest)
    result[name] = rest
  }
  END {
    for (i = 1; i <= n; ++i) {
      l = label[i]
      if (!(l in order)) { order[l] = ++labels; named[labels] = l }
      r = result[names[i]]
      if (r == "Passed") ++passed[l]
      else if (r == "Skipped" || r == "Not Run (Disabled)") ++skipped[l]
      else ++failed[l]
    }
    for (j = 1; j <= labels; ++j)
      printf "%s %d %d %d\n", named[j], passed[named[j]], failed[named[j]], skipped[named[j]]
  }' - "$@"
