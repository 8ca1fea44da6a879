#!/usr/bin/env bash
# The way back over generated trees: for each seed, bench_generate writes
# an earlier-layout tree (1 to 40 streams, some modes changed), the upgrade
# runs at /etc/sonorel, then --restore, and the tree must come back byte for
# byte with its modes and owners.
#
#   round_trip_generated.sh BINARY GENERATE [TREES [FIRST_SEED]]
#
# TREES defaults to 1000. Needs root.
set -euo pipefail
here=$(dirname "$(realpath "$0")")

if [ "${1:-}" = "--inside" ]; then
  binary=$2 generate=$3 trees=$4 first=$5
  shift 5
  state() {
    find /etc/sonorel -printf '%P %y %m %u %g %s\n' | sort
    (cd /etc/sonorel && find . -type f -exec sha256sum {} + | sort)
  }
  fail=0
  work=$(mktemp -d)
  for seed in $(seq "$first" $((first + trees - 1))); do
    rm -rf /etc/sonorel /etc/sonorel.earlier /etc/sonorel.old "$work"/*
    mkdir "$work/tree"
    streams=$((seed % 40 + 1))
    pairs=()
    [ $((seed % 3)) = 0 ] && pairs=(--pairs-only)
    "$generate" --seed "$seed" "${pairs[@]}" "$streams" "$work/tree" "$work/written" "$work/steps" >/dev/null
    cp -a "$work/tree/sonorel" /etc/sonorel
    chown -R root:root /etc/sonorel
    # A few documents with modes of their own, one of the account's.
    find /etc/sonorel -name '*.json' | awk -v s="$seed" 'NR % 5 == s % 5' |
      while read -r file; do chmod 0600 "$file"; done
    chown sonorel:sonorel /etc/sonorel/conf.json
    before=$(state)
    status=0
    "$binary" /nonexistent-old /nonexistent-new >"$work/out" || status=$?
    [ "$status" = 0 ] && [ ! -s "$work/out" ] ||
      { echo "FAIL: seed $seed: the upgrade: status $status, $(cat "$work/out")" >&2; fail=1; continue; }
    [ "$(state)" != "$before" ] || { echo "FAIL: seed $seed: nothing upgraded" >&2; fail=1; }
    "$binary" --restore >"$work/out" || { echo "FAIL: seed $seed: --restore: $(cat "$work/out")" >&2; fail=1; }
    grep -q '^<5> Restored ' "$work/out" || { echo "FAIL: seed $seed: no notice" >&2; fail=1; }
    [ "$(state)" = "$before" ] || { echo "FAIL: seed $seed: the tree differs after --restore" >&2; fail=1; }
    [ ! -e /etc/sonorel.earlier ] || { echo "FAIL: seed $seed: the set stayed" >&2; fail=1; }
  done
  echo "$trees trees" >&2
  exit $fail
fi

. "$here/../../scripts/sandbox.sh"
sandbox_need_root
binary=$(realpath "$1") generate=$(realpath "$2") trees=${3:-1000} first=${4:-1}
work=$(mktemp -d /tmp/sonorel-round.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/empty"
cat >"$work/tool" <<EOF
#!/bin/bash
exec bash $(printf %q "$here/round_trip_generated.sh") --inside $(printf %q "$binary") $(printf %q "$generate") $trees $first
EOF
chmod +x "$work/tool"
"$here/../../scripts/sandbox-run.sh" "$work/tool" "$work/empty" "$work/result" >/dev/null
exit "$(cat "$work/result/status")"
