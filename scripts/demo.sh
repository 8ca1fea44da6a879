#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the tool once over the bundled
# earlier-layout example at the real paths, inside a private mount namespace
# (the host's /etc is not touched). Prints the exit status, the tool's lines
# and what changed: the documents before the run are shown in the stored
# form (scripts/stored-form.cpp), so that only what the upgrade changed
# differs. Run as root.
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
# The example as the tool would store it unchanged; a document it would
# not store (it says why) is shown as it is.
cp -a "$root/examples/earlier-layout" "$result/before"
find "$result/before" -name '*.json' -type f -print0 |
  while IFS= read -r -d '' document; do
    if "$root/build/scripts/stored-form" "$document" >"$document.stored"; then
      mv "$document.stored" "$document"
    else
      rm -f "$document.stored"
    fi
  done
echo "what changed below /etc:"
# Without the times: both sides were written just now.
(cd "$result" && diff -ruN before etc |
  sed -E 's/^((---|\+\+\+) [^\t]*)\t.*/\1/') || true
