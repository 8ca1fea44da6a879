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
cxxflags="-fno-stack-protector -fno-pie"
# Control-flow protection is asked on x86-64 only.
x86_64=$([ "$(uname -m)" = x86_64 ] && echo yes || echo no)
[ "$x86_64" = no ] || cxxflags+=" -fcf-protection=none"
CXXFLAGS=$cxxflags CPPFLAGS="-U_FORTIFY_SOURCE" \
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
# hardening-check says no here whatever the flags (see check-cf-protection.sh).
if [ "$x86_64" = yes ]; then
  if bash "$source/scripts/check-cf-protection.sh" "$cxx" \
    "$build/CMakeFiles/sonorel-upgrade.dir/src/driver/main.cpp.o" \
    "$build/libsonorel_upgrade_lib.a" >/dev/null; then
    echo "FAIL: -fcf-protection=none did not undo control-flow protection"
    fail=1
  else
    echo "control-flow protection: undone"
  fi
fi
exit $fail
