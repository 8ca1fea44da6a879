#!/usr/bin/env bash
# Fails when a line is printed other than through src/util/store/say.cpp,
# the one route of the trail: a stray std::cout, a write to descriptor 1 or
# a line to stderr would pass the hold of a failing step's lines and come
# out of order (or not at all on the journal). Tests may print as they like.
#
#   check-prints.sh [FOLDER]   (default: src)
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
cd "$root"
folder=${1:-src}
calls='puts|printf|vprintf|fputs|fprintf|vfprintf|fwrite|putchar|putc|fputc|perror|dprintf|vdprintf|err|errx|warn|warnx|psignal|writev'
pattern="(^|[^A-Za-z0-9_.>])(std::)?($calls)[[:space:]]*\(|std::(cout|cerr|clog|wcout|wcerr|print|println)\b|\bstd(out|err)\b|\bwrite[[:space:]]*\([[:space:]]*(1|2|STDOUT_FILENO|STDERR_FILENO)[[:space:]]*,"
hits=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.c' --include='*.h' \
  --exclude='*_test.cpp' --exclude='say.cpp' "$pattern" "$folder" |
  grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
if [ -n "$hits" ]; then
  printf '%s\n' "$hits"
  echo "  ^ every line goes through say(), sayf() or say_text() (src/util/store/say.hpp)"
  exit 1
fi
echo "every line is printed through src/util/store/say.cpp"
