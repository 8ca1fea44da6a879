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
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Architecture|Maintainer|Depends):'
[ "$(dpkg-deb -f "$deb" Package)" = sonorel-upgrade ] || complain "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || complain "architecture, expected $arch"
# From dpkg-shlibdeps: the libraries the binary needs, with version floors.
depends=$(dpkg-deb -f "$deb" Depends)
for package in libjansson4 libc6 libstdc++6; do
  sed 's/, /\n/g' <<<"$depends" | grep -q "^$package (>= [^)]*)$" ||
    complain "no versioned dependency on $package"
done
files=$(dpkg-deb -c "$deb" | awk '$NF !~ /\/$/ {print $NF}' | sort)
expected="./usr/sbin/sonorel-upgrade
./usr/share/doc/sonorel-upgrade/changelog.Debian.gz
./usr/share/doc/sonorel-upgrade/copyright
./usr/share/doc/sonorel-upgrade/examples/sonorel-upgrade.service
./usr/share/man/man8/sonorel-upgrade.8.gz"
[ "$files" = "$expected" ] || complain "contents: $(echo $files)"
# The example unit's stamp folder, empty, root's.
state=$(dpkg-deb -c "$deb" | awk '$NF == "./var/lib/sonorel-upgrade/" {print $1, $2}')
[ "$state" = "drwxr-xr-x root/root" ] || complain "/var/lib/sonorel-upgrade: \"$state\""
[ -z "$(dpkg-deb -c "$deb" | awk '$NF ~ /^\.\/var\/lib\/sonorel-upgrade\/./')" ] ||
  complain "/var/lib/sonorel-upgrade is not empty"
dpkg-deb -x "$deb" "$out/root"
tool=$out/root/usr/sbin/sonorel-upgrade
machine=$(readelf -h "$tool" | sed -n 's/^ *Machine: *//p')
case $arch in
  amd64) expected="Advanced Micro Devices X86-64" ;;
  armhf) expected=ARM ;;
  *) expected=$machine ;;
esac
[ "$machine" = "$expected" ] || complain "binary for $machine in an $arch package"
version=$(dpkg-deb -f "$deb" Version)
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  said=$("$tool" --version) || complain "--version exit status $?"
  [ "$said" = "sonorel-upgrade ${version%-*}" ] ||
    complain "--version says \"$said\", the package is $version"
fi
exit $fail
