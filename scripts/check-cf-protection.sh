#!/usr/bin/env bash
# Checks control-flow protection (x86-64): every object the tool is linked
# from carries the IBT and SHSTK properties. hardening-check cannot tell it
# from the binary on Debian 12: the linker marks an output only when every
# input is marked, and glibc's startup files (Scrt1.o, crti.o, crtn.o) are
# not, so no dynamically linked program there is marked, Debian's own
# included. Forcing the mark (-z ibt) would claim IBT for _init and _fini,
# which have no endbr64. So the objects are linked again, with the linker
# reporting every input that lacks the properties, and the startup files
# must be the only ones.
#
#   check-cf-protection.sh CXX OBJECT_OR_ARCHIVE...
set -euo pipefail
cxx=$1
shift
out=$(mktemp -d /tmp/sonorel-cf.XXXXXX)
trap 'rm -rf "$out"' EXIT
# shellcheck disable=SC2046 # pkg-config prints separate words
report=$("$cxx" -fcf-protection=full -pie "$@" $(pkg-config --libs jansson) \
  -Wl,-z,cet-report=warning -o "$out/relinked" 2>&1) ||
  { echo "FAIL: relinking: $report"; exit 1; }
missing=$(sed -n 's/^.*ld: \(.*\): warning: missing .*properties$/\1/p' <<<"$report")
others=$(grep -vE '/(Scrt1|crti|crtn)\.o$' <<<"$missing" || true)
# A line the pattern above does not know is a change worth looking at.
unknown=$(grep -v ': warning: missing .*properties$' <<<"$report" || true)
echo "inputs without IBT and SHSTK: $(echo $(sed 's,.*/,,' <<<"$missing"))"
fail=0
[ -z "$others" ] || { echo "FAIL: without control-flow protection: $(echo $others)"; fail=1; }
[ -z "$unknown" ] || { echo "FAIL: the linker said: $unknown"; fail=1; }
# The objects' own notes, in case the linker stops reporting.
marked='x86 feature: IBT, SHSTK'
for input in "$@"; do
  if members=$(ar t "$input" 2>/dev/null); then
    have=$(readelf -n --wide "$input" | grep -c "$marked" || true)
    [ "$have" = "$(wc -l <<<"$members")" ] ||
      { echo "FAIL: $input: $have of $(wc -l <<<"$members") objects have the IBT and SHSTK note"; fail=1; }
  else
    readelf -n --wide "$input" | grep -q "$marked" ||
      { echo "FAIL: $input: no IBT and SHSTK note"; fail=1; }
  fi
done
[ "$fail" = 0 ] && echo "control-flow protection: every object of the tool has it"
exit $fail
