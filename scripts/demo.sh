#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the tool once over the bundled
# earlier-layout example at the real paths, inside a private mount namespace
# (the host's /etc is not touched). Prints the exit status, the tool's lines
# and what changed. Run as root.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
bash "$root/scripts/install-deps.sh" >/dev/null
bash "$root/scripts/build.sh" >/dev/null
result=$(mktemp -d /tmp/sonorel-demo.XXXXXX)
trap 'rm -rf "$result"' EXIT
"$root/scripts/sandbox-run.sh" "$root/build/sonorel-upgrade" \
  "$root/examples/earlier-layout" "$result" /nonexistent-old /nonexistent-new
echo "exit status: $(cat "$result/status")"
echo "lines printed:"
sed 's/^/  /' "$result/stdout"
echo "what changed below /etc:"
(cd "$result" && diff -ruN "$root/examples/earlier-layout" etc) || true
