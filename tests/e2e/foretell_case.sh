#!/usr/bin/env bash
# One end-to-end case, run three ways at the real paths: as a dry run, as
# a dry run with --diff and for real, held against each other by
# e2e_foretell; and, unless the case wraps the run or mounts inside the tree
# (what a copy cannot carry), over a copy under a folder given as --root
# whose etc/passwd gives the account another id.
#
#   foretell_case.sh BINARY FORETELL CASE
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$1 foretell=$(realpath "$2") case=$(realpath "$3")
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
. "$here/../../scripts/sandbox.sh"
if [ -f "$case/native-only" ] && [ "$(head -c 2 "$binary")" = "#!" ] &&
  grep -q qemu "$binary"; then
  echo "skipped under the emulator: $(cat "$case/native-only")"
  exit 77
fi

args=(/nonexistent-old /nonexistent-new)
[ -f "$case/args" ] && mapfile -t args <"$case/args"
host_before=$(sha256sum /etc/passwd /etc/group; ls -la --time-style=full-iso /etc | grep -i sonorel || true)
result=$(mktemp -d /tmp/sonorel-foretell.XXXXXX)
trap 'rm -rf "$result"' EXIT
mkdir -p "$case/before"
tool=$(realpath "$binary")
if [ -f "$case/wrap" ]; then
  tool=$result/wrapped
  printf '#!/bin/bash\nexec bash %q %q "$@"\n' "$case/wrap" "$(realpath "$binary")" >"$tool"
  chmod +x "$tool"
fi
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
host_after=$(sha256sum /etc/passwd /etc/group; ls -la --time-style=full-iso /etc | grep -i sonorel || true)
cat "$result/run/stdout"
[ "$host_before" = "$host_after" ] || { echo "FAIL: the host's /etc changed"; exit 1; }
exit "$(cat "$result/run/status")"
