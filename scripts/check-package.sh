#!/usr/bin/env bash
# Builds the Debian package of a build folder with CPack and checks its
# control fields and contents.
#
#   check-package.sh BUILD_DIR ARCH
set -euo pipefail
build=$(realpath "$1") arch=$2
out=$(mktemp -d /tmp/sonorel-package.XXXXXX)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/*.deb)
fail=0
complain() { echo "FAIL: $*"; fail=1; }
echo "package: $(basename "$deb")"
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Architecture|Depends):'
[ "$(dpkg-deb -f "$deb" Package)" = sonorel-upgrade ] || complain "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || complain "architecture, expected $arch"
dpkg-deb -f "$deb" Depends | grep -q 'libjansson4' || complain "no dependency on libjansson4"
files=$(dpkg-deb -c "$deb" | awk '$NF !~ /\/$/ {print $NF}')
[ "$files" = "./usr/sbin/sonorel-upgrade" ] || complain "contents: $(echo $files)"
dpkg-deb -x "$deb" "$out/root"
machine=$(readelf -h "$out/root/usr/sbin/sonorel-upgrade" | sed -n 's/^ *Machine: *//p')
case $arch in
  amd64) expected="Advanced Micro Devices X86-64" ;;
  armhf) expected=ARM ;;
  *) expected=$machine ;;
esac
[ "$machine" = "$expected" ] || complain "binary for $machine in an $arch package"
exit $fail
