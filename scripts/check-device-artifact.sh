#!/usr/bin/env bash
# Checks that the device artifact loads on the device as far as its ELF
# tells: 32-bit ARM hard-float, Jansson symbols all of version "JANSSON_4",
# and only libraries the device has. Prints the symbol-version floors.
#
#   check-device-artifact.sh BINARY      (OBJDUMP, READELF: the target's tools)
set -euo pipefail
binary=$1
objdump=${OBJDUMP:-arm-linux-gnueabihf-objdump}
readelf=${READELF:-arm-linux-gnueabihf-readelf}
fail=0
complain() { echo "FAIL: $*"; fail=1; }

header=$("$readelf" -h "$binary")
grep -q 'Class:[[:space:]]*ELF32' <<<"$header" || complain "not a 32-bit ELF"
grep -q 'Machine:[[:space:]]*ARM' <<<"$header" || complain "not an ARM binary"
grep -q 'hard-float ABI' <<<"$header" || complain "not the hard-float ABI"

needed=$("$readelf" -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $(echo $needed)"
# glibc's loader, which the device runs every program with; the stack
# protector needs it by name on 32-bit ARM, for its canary __stack_chk_guard.
interpreter=$("$readelf" -l "$binary" | sed -n 's/.*program interpreter: \(.*\)\]/\1/p')
for library in $needed; do
  case $library in
    libjansson.so.4 | libc.so.6 | libstdc++.so.6 | libm.so.6 | libgcc_s.so.1) ;;
    "${interpreter##*/}") ;;
    *) complain "needs $library, which the device does not have" ;;
  esac
done
grep -qx libjansson.so.4 <<<"$needed" || complain "does not need libjansson.so.4"
grep -qx libc.so.6 <<<"$needed" || complain "does not need libc.so.6"

# Dynamic symbols: "<value> <flags> <section> <size> <version> <name>".
symbols=$("$objdump" -T "$binary" | awk '/\*UND\*/ { v = $(NF-1); gsub(/[()]/, "", v); print v, $NF }')
jansson=$(awk '$2 ~ /^json_/' <<<"$symbols")
[ -n "$jansson" ] || complain "no Jansson symbol at all"
wrong=$(awk '$1 != "JANSSON_4"' <<<"$jansson")
[ -z "$wrong" ] || complain "Jansson symbols without version JANSSON_4: $(echo $wrong)"
echo "Jansson symbols: $(wc -l <<<"$jansson"), versions: $(awk '{print $1}' <<<"$jansson" | sort -u | tr '\n' ' ')"
# The reference list of libjansson.so.4 must name JANSSON_4 and nothing else.
verneed=$("$readelf" -V "$binary" | awk '
  { for (i = 1; i < NF; i++) { if ($i == "File:") file = $(i+1); if ($i == "Name:") print file, $(i+1) } }' |
  grep '^libjansson' || true)
[ "$verneed" = "libjansson.so.4 JANSSON_4" ] ||
  complain "version references to Jansson: $(echo $verneed)"

floor() {
  awk '{print $1}' <<<"$symbols" | grep "^$1_" | sed "s/^$1_//" |
    sort -V | tail -n 1
}
echo "glibc floor: GLIBC_$(floor GLIBC)"
for family in GLIBCXX CXXABI GCC; do
  version=$(floor "$family")
  [ -z "$version" ] || echo "$family floor: ${family}_$version"
done
[ "$fail" = 0 ] && echo "device artifact: OK"
exit $fail
