#!/usr/bin/env bash
# Builds the tool aside with flags that undo each hardening measure, given
# the ways a distribution gives them (CXXFLAGS, CPPFLAGS, LDFLAGS from the
# environment), and checks that they won over the project's defaults.
#
#   check-given-flags.sh SOURCE_DIR CXX_COMPILER
set -euo pipefail
source=$(realpath "$1") cxx=$2
build=$(mktemp -d /tmp/sonorel-flags.XXXXXX)
trap 'rm -rf "$build"' EXIT
CXXFLAGS="-fno-stack-protector -fno-pie" CPPFLAGS="-U_FORTIFY_SOURCE" \
  LDFLAGS="-no-pie -Wl,-z,lazy" \
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DSONOREL_BUILD_TESTS=OFF \
  -DSONOREL_BUILD_BENCH=OFF >/dev/null
grep -qx 'SONOREL_HARDENING:BOOL=ON' "$build/CMakeCache.txt" ||
  { echo "FAIL: hardening is not on by default in a release build"; exit 1; }
cmake --build "$build" --target sonorel-upgrade >/dev/null
report=$(hardening-check "$build/sonorel-upgrade" || true)
echo "$report"
fail=0
for line in "Position Independent Executable: no" "Stack protected: no" \
  "Fortify Source functions: no" "Immediate binding: no"; do
  grep -qF " $line" <<<"$report" || { echo "FAIL: expected \"$line\""; fail=1; }
done
exit $fail
