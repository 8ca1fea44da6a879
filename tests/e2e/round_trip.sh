#!/usr/bin/env bash
# The way back of an end-to-end case: upgrade, then --restore, must give the
# tree before the run back, byte for byte, with modes and owners; and so
# must an upgrade killed before its k-th call on the tree, a plain re-run
# and --restore, for every k of the undisturbed run's calls.
#
#   round_trip.sh BINARY SHIM CASE
#
# SHIM is tests/faults/fault_shim.so (FAULT_KILL_AT). A case with a wrap is
# skipped (what surrounds its run is its own); its setup runs as in
# run_case.sh. The compared tree is every /etc entry of the case, with
# sonorel, sonorel.old and sonorel.earlier. Needs root.
set -euo pipefail
here=$(dirname "$(realpath "$0")")

if [ "${1:-}" = "--inside" ]; then
  binary=$2 shim=$3 names=$4
  shift 4
  state() { # every entry below /etc named in $names: type, mode, owner, size, link target
    local name
    for name in $(cat "$names"); do
      [ -e "/etc/$name" ] || [ -L "/etc/$name" ] || continue
      find "/etc/$name" -printf '%p %y %m %u %g %s %l\n'
    done | sort
  }
  snapshot() { # DIR
    rm -rf "$1" && mkdir -p "$1"
    local name
    for name in $(cat "$names"); do
      [ -e "/etc/$name" ] || [ -L "/etc/$name" ] || continue
      cp -a "/etc/$name" "$1/"
    done
    state >"$1.state"
  }
  put_back() { # DIR
    local name
    for name in $(cat "$names"); do rm -rf "/etc/${name:?}"; done
    cp -a "$1/." /etc/
  }
  same_as() { # DIR LABEL
    local now
    now=$(mktemp -d)
    snapshot "$now"
    if ! diff -u "$1.state" "$now.state" >&2 || ! diff -r --no-dereference "$1" "$now" >&2; then
      echo "FAIL: $2: the tree differs from the one before the upgrade" >&2
      rm -rf "$now" "$now.state"
      return 1
    fi
    rm -rf "$now" "$now.state"
  }
  pristine=$(mktemp -d)
  snapshot "$pristine"
  fail=0
  FAULT_ROOT=/etc/sonorel FAULT_LOG=$pristine.log LD_PRELOAD=$shim \
    "$binary" "$@" >/dev/null || true
  calls=$(wc -l <"$pristine.log")
  # What the way back gives: the tree before the upgrade without the
  # temporary files of a run cut short that the upgrade swept (nothing ever
  # reads them, nothing keeps them).
  expected=$(mktemp -d)
  cp -a "$pristine/." "$expected/"
  cp "$pristine.state" "$expected.state"
  while IFS= read -r -d '' left; do
    [ -e "/etc/${left#"$expected/"}" ] && continue
    rm -f "$left"
    grep -vF "/etc/${left#"$expected/"} f " "$expected.state" >"$expected.kept" || true
    mv "$expected.kept" "$expected.state"
  done < <(find "$expected" -type f -name '.*.kbtmp' -print0)
  "$binary" --restore >/dev/null || true
  same_as "$expected" "upgrade, --restore" || fail=1
  # A mount inside the tree cannot be put back between rounds.
  findmnt -rn -o TARGET | grep -q '^/etc/sonorel/' && calls=0
  for k in $(seq 1 "$calls"); do
    put_back "$pristine"
    FAULT_ROOT=/etc/sonorel FAULT_KILL_AT=$k LD_PRELOAD=$shim \
      "$binary" "$@" >/dev/null 2>&1 || true
    "$binary" "$@" >/dev/null || true
    "$binary" --restore >/dev/null || true
    same_as "$expected" "killed before call $k, re-run, --restore" || fail=1
  done
  echo "$calls cuts" >&2
  exit $fail
fi

. "$here/../../scripts/sandbox.sh"
sandbox_need_root
binary=$(realpath "$1") shim=$(realpath "$2") case=$(realpath "$3")
[ -f "$case/wrap" ] && { echo "skipped: the case wraps its run"; exit 77; }
args=(/nonexistent-old /nonexistent-new)
[ -f "$case/args" ] && mapfile -t args <"$case/args"
work=$(mktemp -d /tmp/sonorel-round.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$case/before"
{ ls -A "$case/before"; echo sonorel; echo sonorel.old; echo sonorel.earlier; } | sort -u >"$work/names"
tool=$work/tool
cat >"$tool" <<EOF
#!/bin/bash
exec bash $(printf %q "$here/round_trip.sh") --inside $(printf %q "$binary") $(printf %q "$shim") $(printf %q "$work/names") "\$@"
EOF
chmod +x "$tool"
setup=
[ -f "$case/setup" ] && setup=$case/setup
SANDBOX_SETUP=$setup "$here/../../scripts/sandbox-run.sh" "$tool" "$case/before" "$work/result" "${args[@]}" >/dev/null 2>"$work/err" || true
status=$(cat "$work/result/status")
# The shell's word of each kill is no finding.
grep -v ' Killed ' "$work/err" >&2 || true
exit "$status"
