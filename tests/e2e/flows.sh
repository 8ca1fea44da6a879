#!/usr/bin/env bash
# A flow: several runs of the real binary in one private mount namespace, at
# the real paths, each checked for its exit status, its lines and the state
# of /etc/sonorel and /etc/sonorel.earlier it leaves.
#
#   flows.sh BINARY FLOW
#
# FLOW (a file of tests/e2e/flows/) is bash, sourced inside the namespace
# over an overlay on /etc (its upper layer a folder, or what a line
# "# upper: UPPER" of the flow names, as scripts/sandbox.sh takes it), with:
#
#   tree [DIR]                 /etc/sonorel (or DIR/etc/sonorel) becomes a
#                              fresh copy of examples/earlier-layout, root's,
#                              mtimes old; the kept set beside it is removed
#   slot DIR                   DIR/etc holds passwd and group with an account
#                              "sonorel" of its own id, and the tree
#   step TEXT                  names the checks that follow
#   run STATUS ARG...          a step: the binary with ARG...; its status must
#                              be STATUS and its output the standard input
#                              (none without a here-document)
#   invoke ARG...              the same, checking nothing: sets $status,
#                              $out (the output's file)
#   expect_status N
#   expect_out [FILE]          the output, exactly (default: standard input)
#   expect_lines               the same lines as standard input, in any order
#   expect_first LINE          the output's first line
#   expect_tree PATH           entries below PATH ("f NAME", "d NAME",
#                              "l NAME -> TARGET"), sorted, as standard input
#   expect_absent PATH
#   save NAME PATH...          remembers everything about PATH... (type, mode,
#                              owner, size, inode, mtime, bytes)
#   expect_same NAME           ... and requires it unchanged
#   expect_same_entries NAME   ... the same but for the times of folders (a
#                              run that stages and fails may touch them)
#   expect_record RELEASE OLD NEW
#                              the kept set's record, read as JSON
#   complain TEXT              a failure of the current step
#   rows FUNCTION ROW...       FUNCTION ROW for each ROW (a table of cases),
#                              each in a subshell of its own: a failed row
#                              ends itself, not the rows after it
#
# $binary, $release (the binary's), $work (a folder of the namespace) and
# $example (the example tree) are set. The flow stops after the first step
# that failed; each failure names its step and shows expected against
# actual lines.
set -euo pipefail
export LC_ALL=C
here=$(dirname "$(realpath "$0")")
. "$here/../../scripts/sandbox.sh"
. "$here/lib.sh"

if [ "${1:-}" = --inside ]; then
  binary=$2 flow=$3 work=$4 upper=$5
  sandbox_setup_etc "$work/etc" "$upper"
  example=$here/../../examples/earlier-layout
  release=$("$binary" --version | sed -n 's/^sonorel-upgrade //p')
  old=$(date -d '2001-01-01 00:00:00' +%s)
  failed=0 steps=0 label="setup"

  row=
  on_error='echo "FAIL: ${row:+$row: }step $steps ($label): the command $BASH_COMMAND failed"'
  complain() {
    echo "FAIL: ${row:+$row: }step $steps ($label): $*"
    failed=1
  }
  rows() { # FUNCTION ROW...
    local function=$1 bad=() status
    shift
    for row in "$@"; do
      trap - ERR
      set +e
      (
        set -e
        trap "$on_error" ERR
        "$function" "$row"
        exit "$failed"
      )
      status=$?
      set -e
      trap "$on_error" ERR
      [ "$status" = 0 ] || bad+=("${row:-(empty)}")
    done
    row=
    [ ${#bad[@]} = 0 ] || { echo "FAIL: rows that failed: $(printf "[%s] " "${bad[@]}")"; exit 1; }
  }
  step() {
    [ "$failed" = 0 ] || exit 1
    steps=$((steps + 1)) label=$*
  }
  differs() { # WHAT EXPECTED ACTUAL
    diff -u --label expected --label actual "$2" "$3" >"$work/diff" && return 0
    complain "$1"
    cat "$work/diff"
  }
  expected_input() { # FILE
    cat >"$1"
  }

  tree() { # [DIR]
    local etc=${1:-}/etc
    rm -rf "$etc/sonorel" "$etc/sonorel.earlier" "$etc/sonorel.old"
    mkdir -p "$etc"
    cp -a "$example/sonorel" "$etc/"
    chown -R root:root "$etc/sonorel"
    find "$etc/sonorel" -exec touch -h -d '2001-01-01 00:00:00' {} +
  }
  slot() { # DIR
    local id
    id=$(($(sandbox_free_id) + 7))
    mkdir -p "$1/etc"
    printf 'root:x:0:0::/root:/bin/sh\nsonorel:x:%s:%s::/:/bin/false\n' "$id" "$id" >"$1/etc/passwd"
    printf 'root:x:0:\nsonorel:x:%s:\n' "$id" >"$1/etc/group"
    tree "$1"
  }

  out=$work/out
  invoke() {
    step "sonorel-upgrade $*"
    status=0
    "$binary" "$@" </dev/null >"$out" || status=$?
  }
  expect_status() {
    [ "$status" = "$1" ] || complain "exit status $status, expected $1: $(head -n 3 "$out")"
  }
  expect_out() { # [FILE]
    local expected=${1:-$work/expected}
    [ -n "${1:-}" ] || expected_input "$expected"
    differs "standard output" "$expected" "$out" || true
  }
  expect_lines() {
    expected_input "$work/expected"
    sort "$work/expected" >"$work/expected.sorted"
    sort "$out" >"$work/out.sorted"
    differs "the lines of standard output, in any order" "$work/expected.sorted" "$work/out.sorted" || true
  }
  expect_first() { # LINE
    printf '%s\n' "$1" >"$work/expected"
    head -n 1 "$out" >"$work/first"
    differs "the first line" "$work/expected" "$work/first" || true
  }
  run() { # STATUS ARG...
    local want=$1
    shift
    invoke "$@"
    expect_status "$want"
    expect_out
  }

  listing() { # PATH
    [ -e "$1" ] || [ -L "$1" ] || return 0
    find "$1" -mindepth 1 \( -type l -printf '%y %P -> %l\n' \) -o -printf '%y %P\n' | sort
  }
  expect_tree() { # PATH
    expected_input "$work/expected"
    listing "$1" >"$work/listing"
    [ -d "$1" ] || complain "$1 is not a folder"
    differs "the entries of $1" "$work/expected" "$work/listing" || true
  }
  expect_absent() { # PATH
    if [ -e "$1" ] || [ -L "$1" ]; then
      complain "$1 is there, expected none:"
      listing "$1"
    fi
  }
  state() { # PATH...
    local path
    for path in "$@"; do
      if [ ! -e "$path" ] && [ ! -L "$path" ]; then
        echo "$path missing"
        continue
      fi
      find "$path" -printf '%p %y %m %u %g %s %i %T@ %l\n' | sort
      find "$path" -type f -exec sha256sum {} + | sort -k 2
    done
  }
  save() { # NAME PATH...
    local name=$1
    shift
    printf '%s\n' "$@" >"$work/saved.$name.paths"
    state "$@" >"$work/saved.$name"
  }
  expect_same() { # NAME
    local paths
    mapfile -t paths <"$work/saved.$1.paths"
    state "${paths[@]}" >"$work/now"
    differs "${paths[*]} changed since \"$1\"" "$work/saved.$1" "$work/now" || true
  }
  without_folder_times() { # FILE
    awk '$2 == "d" { $8 = "-" } { print }' "$1"
  }
  expect_same_entries() { # NAME
    local paths
    mapfile -t paths <"$work/saved.$1.paths"
    state "${paths[@]}" >"$work/now"
    without_folder_times "$work/saved.$1" >"$work/saved.entries"
    without_folder_times "$work/now" >"$work/now.entries"
    differs "${paths[*]} changed since \"$1\" (folder times aside)" "$work/saved.entries" "$work/now.entries" || true
  }
  expect_record() { # RELEASE OLD NEW
    local record=/etc/sonorel.earlier/upgrade got
    python3 -c '
import json, sys
r = json.load(open(sys.argv[1], encoding="utf-8"))
print(r.get("Release"), r.get("OldPrefix"), r.get("NewPrefix"), sep="\n")' "$record" >"$work/record" 2>&1 ||
      { complain "the record $record does not load as JSON: $(tail -n 1 "$work/record")"; return 0; }
    printf '%s\n' "$@" >"$work/expected"
    differs "the record's release and prefixes" "$work/expected" "$work/record" || true
  }

  # A command of the flow itself that fails ends it (set -e): say which.
  set -E
  trap "$on_error" ERR
  [ -z "${FLOWS_TRACE:-}" ] || set -x
  . "$flow"
  [ "$failed" = 0 ] || exit 1
  echo "ok: $steps steps"
  exit 0
fi

sandbox_need_root
binary=$(realpath "$1") flow=$(realpath "$2")
upper=$(sed -n 's/^# upper: //p' "$flow")
work=$(mktemp -d /tmp/sonorel-flow.XXXXXX)
trap 'rm -rf "$work"' EXIT
host_before=$(e2e_host_etc)
status=0
unshare --mount --propagation private bash "$here/flows.sh" --inside "$binary" "$flow" "$work" "${upper:-folder}" </dev/null || status=$?
[ "$host_before" = "$(e2e_host_etc)" ] || { echo "FAIL: the host's /etc changed"; status=1; }
exit "$status"
