#!/usr/bin/env bash
# Builds the tool and its package twice from the same tree, in two fresh
# build folders at different paths, with SOURCE_DATE_EPOCH unset, and checks
# that the two packages are the same file, time-stamped with the date of
# packaging/changelog's latest entry.
#
#   check-reproducible.sh SOURCE_DIR CXX_COMPILER [CMAKE_ARGS...]
set -euo pipefail
source=$(realpath "$1") cxx=$2
shift 2
work=$(mktemp -d /tmp/sonorel-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

args=("$@")

# FOLDER: a build folder and its package under it.
build_package() {
  cmake -S "$source" -B "$1/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" -DSONOREL_BUILD_TESTS=OFF \
    -DSONOREL_BUILD_BENCH=OFF "${args[@]}" >/dev/null
  cmake --build "$1/build" >/dev/null
  (cd "$1/build" && cpack -G DEB -B "$1/out" >/dev/null)
}
build_package "$work/first"
# Later by a second at least, so that a clock time would show.
sleep 1
build_package "$work/second-elsewhere"
first=$(ls "$work"/first/out/*.deb) second=$(ls "$work"/second-elsewhere/out/*.deb)
sha256sum "$first" "$second" | sed "s,$work/,,g"
fail=0
if ! cmp -s "$first" "$second"; then
  echo "FAIL: the two packages differ"
  fail=1
  for deb in "$first" "$second"; do
    mkdir -p "$deb.x" && dpkg-deb -R "$deb" "$deb.x"
  done
  diff -r "$first.x" "$second.x" | sed "s,$work/,,g" | head -n 20 || true
fi
epoch=$(dpkg-parsechangelog -l "$source/packaging/changelog" -STimestamp)
stamps=$(dpkg-deb --fsys-tarfile "$first" | TZ=UTC0 tar -tv --full-time |
  awk '{print $4 " " $5}' | sort -u)
expected=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
[ "$stamps" = "$expected" ] ||
  { echo "FAIL: time stamps $(echo $stamps), the changelog's date is $expected"; fail=1; }
[ "$fail" = 0 ] && echo "package: the same twice, dated $expected"
exit $fail
