#!/usr/bin/env bash
# The way back of an end-to-end case: upgrade, then --restore, must give the
# tree before the run back, byte for byte, with modes and owners; and so
# must an upgrade killed before its k-th call on the tree, a plain re-run
# and --restore, for every k of the undisturbed run's calls.
#
#   round_trip.sh BINARY SHIM CASE [STRIDE]
#
# STRIDE (default 1) kills before every STRIDE-th call only, and before the
# last: under emulation each process costs what it costs.
#
# SHIM is tests/faults/fault_shim.so (FAULT_KILL_AT). A case with a wrap is
# skipped (what surrounds its run is its own); its setup runs as in
# run_case.sh. The compared tree is every /etc entry of the case, with
# sonorel, sonorel.old and sonorel.earlier. Unless the case's setup mounts
# in the tree, every round is run again over a copy of that tree under a
# folder given as --root, whose etc/passwd gives the account another id;
# the namespace's /etc then no longer holds the case's entries.
# Needs root.
set -euo pipefail
here=$(dirname "$(realpath "$0")")

if [ "${1:-}" = "--inside" ]; then
  binary=$2 shim=$3 names=$4 under_root=$5 stride=$6
  shift 6
  etc=/etc root=() # where the rounds work, and the option that says so
  state() { # every entry below $etc named in $names: type, mode, owner, size, link target
    local name
    for name in $(cat "$names"); do
      [ -e "$etc/$name" ] || [ -L "$etc/$name" ] || continue
      # A folder's size is no content (tmpfs counts its entries, so a swept
      # leftover would change it).
      find "$etc/$name" \( -type d -printf '%P %y %m %u %g - %l\n' \) -o \
        -printf '%P %y %m %u %g %s %l\n' | sed "s|^|$name/|"
    done | sort
  }
  snapshot() { # DIR
    rm -rf "$1" && mkdir -p "$1"
    local name
    for name in $(cat "$names"); do
      [ -e "$etc/$name" ] || [ -L "$etc/$name" ] || continue
      cp -a "$etc/$name" "$1/"
    done
    state >"$1.state"
  }
  put_back() { # DIR
    local name
    for name in $(cat "$names"); do rm -rf "$etc/${name:?}"; done
    cp -a "$1/." "$etc/"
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
  fail=0
  rounds() { # LABEL ARG...: every round over the tree in $etc
    local label=$1 pristine expected calls left k
    shift
    pristine=$(mktemp -d)
    snapshot "$pristine"
    FAULT_ROOT=$etc/sonorel FAULT_LOG=$pristine.log LD_PRELOAD=$shim \
      "$binary" "${root[@]}" "$@" >/dev/null || true
    calls=$(wc -l <"$pristine.log")
    # What the way back gives: the tree before the upgrade without the
    # temporary files of a run cut short that the upgrade swept (nothing
    # ever reads them, nothing keeps them).
    expected=$(mktemp -d)
    cp -a "$pristine/." "$expected/"
    cp "$pristine.state" "$expected.state"
    while IFS= read -r -d '' left; do
      [ -e "$etc/${left#"$expected/"}" ] && continue
      rm -f "$left"
      grep -vxF "${left#"$expected/"} f $(stat -c '%a %U %G %s' "$pristine/${left#"$expected/"}") " \
        "$expected.state" >"$expected.kept" || true
      mv "$expected.kept" "$expected.state"
    done < <(find "$expected" -type f -name '.*.kbtmp' -print0)
    "$binary" "${root[@]}" --restore >/dev/null || true
    same_as "$expected" "${label}upgrade, --restore" || fail=1
    # A mount inside the tree cannot be put back between rounds.
    findmnt -rn -o TARGET | grep -q "^$etc/sonorel/" && calls=0
    tried=0
    for k in $( { seq 1 "$stride" "$calls"; [ "$calls" = 0 ] || echo "$calls"; } | sort -nu); do
      tried=$((tried + 1))
      put_back "$pristine"
      FAULT_ROOT=$etc/sonorel FAULT_KILL_AT=$k LD_PRELOAD=$shim \
        "$binary" "${root[@]}" "$@" >/dev/null 2>&1 || true
      "$binary" "${root[@]}" "$@" >/dev/null || true
      "$binary" "${root[@]}" --restore >/dev/null || true
      same_as "$expected" "${label}killed before call $k, re-run, --restore" || fail=1
    done
    echo "${label}$tried cuts of $calls calls" >&2
    [ "$calls" = 0 ] || put_back "$pristine" # the tree as the case made it
    rm -rf "$pristine" "$pristine.state" "$pristine.log" "$expected" "$expected.state"
  }
  rounds "" "$@"
  if [ "$under_root" = yes ]; then
    # The same over a copy under a root whose own passwd gives the account
    # an id that neither the host nor the sandbox has.
    dir=$(mktemp -d /tmp/sonorel-round-root.XXXXXX)
    mkdir "$dir/etc"
    for name in $(cat "$names"); do
      [ -e "/etc/$name" ] || [ -L "/etc/$name" ] || continue
      cp -a "/etc/$name" "$dir/etc/"
      # Only the root holds the tree now: a call that resolves against
      # the host's /etc instead finds nothing there.
      rm -rf "/etc/${name:?}"
    done
    id=$(( $(stat -c %u /etc/passwd) + 60007 ))
    printf 'root:x:0:0::/root:/bin/sh\nsonorel:x:%s:%s::/:/bin/false\n' "$id" "$id" >"$dir/etc/passwd"
    printf 'root:x:0:\nsonorel:x:%s:\n' "$id" >"$dir/etc/group"
    etc=$dir/etc root=(--root "$dir")
    rounds "--root: " "$@"
    rm -rf "$dir"
  fi
  exit $fail
fi

. "$here/../../scripts/sandbox.sh"
sandbox_need_root
binary=$(realpath "$1") shim=$(realpath "$2") case=$(realpath "$3") stride=${4:-1}
[ -f "$case/wrap" ] && { echo "skipped: the case wraps its run"; exit 77; }
args=(/nonexistent-old /nonexistent-new)
[ -f "$case/args" ] && mapfile -t args <"$case/args"
work=$(mktemp -d /tmp/sonorel-round.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$case/before"
{ ls -A "$case/before"; echo sonorel; echo sonorel.old; echo sonorel.earlier; } | sort -u >"$work/names"
setup=
[ -f "$case/setup" ] && setup=$case/setup
# Under a root too, for what a copy can carry (not a mount in the tree).
under_root=yes
grep -qs mount "$case/setup" && under_root=no
tool=$work/tool
cat >"$tool" <<EOF
#!/bin/bash
exec bash $(printf %q "$here/round_trip.sh") --inside $(printf %q "$binary") $(printf %q "$shim") $(printf %q "$work/names") $under_root $stride "\$@"
EOF
chmod +x "$tool"
SANDBOX_SETUP=$setup "$here/../../scripts/sandbox-run.sh" "$tool" "$case/before" "$work/result" "${args[@]}" >/dev/null 2>"$work/err" || true
status=$(cat "$work/result/status")
# The shell's word of each kill is no finding.
grep -v ' Killed ' "$work/err" >&2 || true
exit "$status"
