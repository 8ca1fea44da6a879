#!/usr/bin/env bash
# One end-to-end case, run three ways at the real paths: as a dry run, as
# a dry run with --diff and for real, held against each other by
# e2e_foretell; and, unless the case wraps the run or mounts inside the tree
# (what a copy cannot carry), over a copy under a folder given as --root
# whose etc/passwd gives the account another id.
#
#   foretell_case.sh BINARY FORETELL CASE
#
# Both dry runs see /etc read-only (tests/e2e/read_only_etc.sh): a write of
# theirs fails them.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$1 foretell=$(realpath "$2") case=$(realpath "$3")
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
. "$here/../../scripts/sandbox.sh"
. "$here/lib.sh"
e2e_skip_under_emulator "$case" "$binary"
e2e_case_args "$case"
host_before=$(e2e_host_etc)
result=$(mktemp -d /tmp/sonorel-foretell.XXXXXX)
trap 'rm -rf "$result"' EXIT
mkdir -p "$case/before"
tool=$(e2e_wrapped_tool "$case" "$(e2e_dry_read_only "$(realpath "$binary")" "$result")" "$result")
checks=()
if [ ! -f "$case/wrap" ] && ! grep -qs mount "$case/setup"; then
  # An id that neither the host nor the sandbox's account has.
  checks=(--root-uid "$(( $(sandbox_free_id) + 7 ))")
  for name in $(ls -A "$case/before"); do checks+=(--copy "$name"); done
fi
setup=
[ -f "$case/setup" ] && setup=$case/setup
SANDBOX_SETUP=$setup "$here/../../scripts/sandbox-run.sh" "$foretell" \
  "$case/before" "$result/run" "${checks[@]}" -- "$tool" "${args[@]}"
host_after=$(e2e_host_etc)
cat "$result/run/stdout"
[ "$host_before" = "$host_after" ] || { echo "FAIL: the host's /etc changed"; exit 1; }
exit "$(cat "$result/run/status")"
