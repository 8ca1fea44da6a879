#!/usr/bin/env bash
# Fails unless every C and C++ source under src/, tests/, bench/ and
# scripts/ is laid out as the checked-in .clang-format says (Debian 12's
# clang-format 14; other versions lay some lines out differently).
#
#   check-format.sh [CLANG_FORMAT]
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
clang_format=${1:-clang-format}
command -v "$clang_format" >/dev/null ||
  { echo "skipped: $clang_format is missing (scripts/install-deps.sh)"; exit 77; }
cd "$root"
mapfile -d '' files < <(find src tests bench scripts -type f \
  \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
[ "${#files[@]}" -gt 0 ] || { echo "no source found below $root"; exit 1; }
"$clang_format" --dry-run --Werror "${files[@]}"
echo "${#files[@]} files laid out as .clang-format says ($("$clang_format" --version))"
