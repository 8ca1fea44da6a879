#!/usr/bin/env bash
# Checks that the tool needs no Jansson newer than the oldest release it
# states: every Jansson function the binary imports, and every Jansson name
# the tool's sources use (macros and flags leave no import), must be in the
# table, from a release no newer than that one. A device whose Jansson is
# older refuses to start a binary that imports a newer function, and its
# symbol version (JANSSON_4, the same in every 2.x release) cannot tell.
#
#   check-jansson-release.sh TABLE OLDEST SOURCE_DIR BINARY   (OBJDUMP: the target's)
set -euo pipefail
table=$1 oldest=$2 source=$3 binary=$4
objdump=${OBJDUMP:-objdump}
fail=0
complain() { echo "FAIL: $*"; fail=1; }

# NAME -> "KIND RELEASE"
declare -A known
while IFS=$'\t' read -r name kind release _; do
  [[ -z $name || $name == \#* ]] && continue
  known[$name]="$kind $release"
done <"$table"
newer() { [ "$1" != "$oldest" ] && [ "$(printf '%s\n' "$oldest" "$1" | sort -V | tail -n 1)" = "$1" ]; }

# NAME KIND-WANTED WHERE
judge() {
  local entry=${known[$1]:-}
  if [ -z "$entry" ]; then
    complain "$1 ($3) is not in $(basename "$table"): add it with the release Jansson's change log names"
  elif [ -n "$2" ] && [ "${entry% *}" != "$2" ]; then
    complain "$1 ($3) is a ${entry% *} in the table, not a $2"
  elif newer "${entry#* }"; then
    complain "$1 ($3) came with Jansson ${entry#* }, newer than $oldest"
  fi
}

# Dynamic symbols: "<value> <flags> <section> <size> <version> <name>".
imports=$("$objdump" -T "$binary" | awk '/\*UND\*/ && $NF ~ /^json_/ { print $NF }' | sort -u)
[ -n "$imports" ] || complain "$binary imports no Jansson function"
for name in $imports; do judge "$name" function "imported"; done
echo "imported Jansson functions: $(wc -l <<<"$imports")"

# The tool's own sources, not its tests (those run against the build's Jansson).
mapfile -t files < <(cd "$source" && find src -name '*.[ch]pp' ! -name '*_test.cpp' | sort)
uses=$(cd "$source" && grep -noE '\b(json|JSON)_[A-Za-z0-9_]+' "${files[@]}" |
  awk -F: '!seen[$3]++ { print $3, $1 ":" $2 }')
while read -r name where; do judge "$name" "" "$where"; done <<<"$uses"
echo "Jansson names in the sources: $(wc -l <<<"$uses")"
[ "$fail" = 0 ] && echo "Jansson: nothing newer than $oldest"
exit $fail
