#!/usr/bin/env bash
# Lines of every function defined in the sources: from the first line of its
# definition to its closing brace. Prints the longest, then the count, the
# median and the longest size; exits 1 when one is longer than LIMIT.
#
#   function-sizes.sh [--tests] [--all] [--limit LIMIT] [FILE...]
#
# Without files it reads src/ (the _test.cpp files only with --tests). Braces
# in comments, strings, characters and raw strings are skipped.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
limit=40
tests=0
all=0
files=()
while [ $# -gt 0 ]; do
  case "$1" in
  --tests) tests=1 ;;
  --all) all=1 ;;
  --limit)
    limit=$2
    shift
    ;;
  *) files+=("$1") ;;
  esac
  shift
done
if [ ${#files[@]} -eq 0 ]; then
  cd "$root"
  if [ "$tests" = 1 ]; then
    mapfile -t files < <(find src -name '*.cpp' -o -name '*.hpp' | sort)
  else
    mapfile -t files < <(find src \( -name '*.cpp' -o -name '*.hpp' \) \
      ! -name '*_test.cpp' | sort)
  fi
fi

sizes=$(mktemp)
trap 'rm -f "$sizes"' EXIT
awk -v q="'" '
function classify(text) {
  sub(/^[ \t]+/, "", text)
  sub(/[ \t]+$/, "", text)
  while (text ~ /^template[ \t]*</) sub(/^template[ \t]*<[^>]*>[ \t]*/, "", text)
  if (text ~ /^(namespace|extern)([ \t]|$|")/) return "ns"
  if (text ~ /^((typedef|enum|struct|class|union)[ \t]|enum$)/ && text !~ /\)[ \t]*$/)
    return "class"
  if (text ~ /(^|[^=!<>])=([^=]|$)/ && text !~ /operator/) return "other"
  if (text ~ /\)[ \t]*((const|noexcept|override|final|mutable)[ \t]*)*$/ ||
      text ~ /\)[ \t]*->[^()]*$/)
    return "function"
  return "other"
}
FNR == 1 { depth = 0; stmt = ""; start = 0; state = "code"; delete kind }
{
  line = $0
  if (state == "code" && line ~ /^[ \t]*#/) next
  n = length(line)
  for (i = 1; i <= n; i++) {
    c = substr(line, i, 1)
    if (state == "block") {
      if (substr(line, i, 2) == "*/") { state = "code"; i++ }
      continue
    }
    if (state == "raw") {
      if (substr(line, i, length(rawend)) == rawend) { state = "code"; i += length(rawend) - 1 }
      continue
    }
    if (state == "str" || state == "chr") {
      if (c == "\\") { i++; continue }
      if ((state == "str" && c == "\"") || (state == "chr" && c == q))
        state = "code"
      continue
    }
    two = substr(line, i, 2)
    if (two == "//") break
    if (two == "/*") { state = "block"; i++; continue }
    if (c == "\"" && i > 1 && substr(line, i - 1, 1) == "R") {
      rest = substr(line, i + 1)
      p = index(rest, "(")
      rawend = ")" substr(rest, 1, p - 1) "\""
      state = "raw"
      i += p
      continue
    }
    if (c == "\"") { state = "str"; continue }
    if (c == q && !(i > 1 && substr(line, i - 1, 1) ~ /[0-9A-Fa-f]/)) { state = "chr"; continue }
    top = depth > 0 ? kind[depth] : "ns"
    scope = top == "ns" || top == "class"
    if (scope && start == 0 && c !~ /[ \t]/) start = FNR
    if (c == "{") {
      if (scope) {
        k = classify(stmt)
        if (k == "function") { fstart[depth + 1] = start; fname[depth + 1] = stmt }
        stmt = ""; start = 0
      } else
        k = "inner"
      kind[++depth] = k
      continue
    }
    if (c == "}") {
      if (depth > 0) {
        if (kind[depth] == "function") {
          name = fname[depth]
          gsub(/[ \t]+/, " ", name)
          sub(/^ /, "", name)
          sub(/\(.*/, "", name)
          sub(/.* /, "", name)
          sub(/^[*&]+/, "", name)
          printf "%d %s:%d %s\n", FNR - fstart[depth] + 1, FILENAME, fstart[depth], name
        }
        depth--
      }
      if (depth == 0 || kind[depth] == "ns" || kind[depth] == "class") { stmt = ""; start = 0 }
      continue
    }
    if (scope) {
      if (c == ";") { stmt = ""; start = 0; continue }
      if (c == ":" && stmt ~ /^[ \t]*(public|private|protected)[ \t]*$/) { stmt = ""; start = 0; continue }
      stmt = stmt c
    }
  }
  if (state == "str" || state == "chr") state = "code"
  if (depth == 0 || kind[depth] == "ns" || kind[depth] == "class") stmt = stmt " "
}' "${files[@]}" | sort -k1,1nr -k2 >"$sizes"

if [ "$all" = 1 ]; then
  cat "$sizes"
else
  head -n 10 "$sizes"
fi
count=$(wc -l <"$sizes")
median=$(awk '{ s[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print s[(NR + 1) / 2]; else print (s[NR / 2] + s[NR / 2 + 1]) / 2 }' \
  < <(sort -n "$sizes"))
longest=$(head -n 1 "$sizes" | cut -d' ' -f1)
over=$(awk -v limit="$limit" '$1 > limit' "$sizes" | wc -l)
echo "functions: $count, median: $median lines, longest: ${longest:-0}, over $limit: $over"
[ "$over" = 0 ]
