#!/usr/bin/env bash
# Builds the Debian package of a build folder with CPack and runs lintian on
# it: any error or warning fails; the info tags are shown.
#
#   lintian-package.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
out=$(mktemp -d /tmp/sonorel-lintian.XXXXXX)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/*.deb)
echo "$(lintian --version) on $(basename "$deb")"
status=0
lintian --fail-on error,warning --display-info "$deb" || status=$?
[ "$status" = 0 ] && echo "lintian: no error, no warning"
exit $status
