#!/usr/bin/env bash
# Counts the system calls of one run of the tool and of each group floor
# (strace -c -f) over a generated tree of N streams, and prints them by
# kind, in total and per stored document, with the same sandbox as run.sh
# (an overlay over /etc whose upper layer is a fresh ext4 on a loop device).
# Exits 1 when the tool makes more than --most calls per stored document.
#
#   bench/syscalls.sh [--size 10000] [--seed 1] [--most 18] [--tool BIN]
#                     [--bench-dir DIR] [--kinds "tool floor keeping-floor"]
#
# Needs root and strace.
set -euo pipefail
. "$(dirname "$(realpath "$0")")/../scripts/sandbox.sh"

if [ "${1:-}" = "--inside" ]; then
  work=$2
  # shellcheck source=/dev/null
  . "$work/settings"
  sandbox_setup_etc "$work/disk" ext4:4G "$uid"
  declare -A command=(
    [tool]="$tool_bin /nonexistent-old /nonexistent-new"
    [floor]="$bench_dir/bench_floor /etc/sonorel $work/tree/written"
    [keeping-floor]="$bench_dir/bench_floor --keep /etc/sonorel $work/tree/written")
  for kind in $kinds; do
    rm -rf /etc/sonorel /etc/sonorel.earlier
    cp -a "$work/tree/sonorel" /etc/sonorel
    sync
    # shellcheck disable=SC2086
    strace -c -f -U name,calls,errors -o "$work/$kind.strace" ${command[$kind]} \
      >"$work/out" 2>&1 || { echo "$kind failed:"; cat "$work/out"; exit 1; }
    [ -s "$work/out" ] && { echo "$kind printed:"; cat "$work/out"; exit 1; }
  done
  exit 0
fi

size=10000 seed=1 most=18 tool_bin='' bench_dir=''
kinds="tool floor keeping-floor"
while [ $# -gt 0 ]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --most) most=$2; shift 2 ;;
    --tool) tool_bin=$(realpath "$2"); shift 2 ;;
    --bench-dir) bench_dir=$(realpath "$2"); shift 2 ;;
    --kinds) kinds=$2; shift 2 ;;
    *) echo "syscalls.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
sandbox_need_root
command -v strace >/dev/null || { echo "syscalls.sh: needs strace" >&2; exit 77; }
root=$(dirname "$(realpath "$0")")/..
if [ -z "$bench_dir" ] || [ -z "$tool_bin" ]; then
  build=${BUILD_DIR:-$root/build}
  [ -x "$build/sonorel-upgrade" ] || bash "$root/scripts/build.sh" >/dev/null
  tool_bin=${tool_bin:-$build/sonorel-upgrade}
  bench_dir=${bench_dir:-$build/bench}
fi
work=$(mktemp -d /var/tmp/sonorel-syscalls.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
"$bench_dir/bench_generate" --seed "$seed" "$size" "$work/tree" \
  "$work/tree/written" "$work/tree/stores"
uid=$(sandbox_free_id)
cat >"$work/settings" <<EOF
uid=$uid tool_bin=$tool_bin bench_dir=$bench_dir
kinds="$kinds"
EOF
sandbox_reexec --inside "$work"
stored=$(wc -l <"$work/tree/written")
echo "N = $size: $stored documents stored; calls (failed), and per stored document"
echo
# strace -c ends with a "total" row; the rest are "name calls [errors]".
awk -v stored="$stored" -v most="$most" -v work="$work" '
  function load(kind,   file, line, f) {
    file = work "/" kind ".strace"
    while ((getline line < file) > 0) {
      if (line !~ /^[a-z_0-9]+ +[0-9]/) continue
      split(line, f, " ")
      if (f[1] == "total") { total[kind] = f[2]; continue }
      calls[f[1], kind] = f[2]; errors[f[1], kind] = f[3] + 0; names[f[1]] = 1
    }
    close(file)
  }
  function cell(name, kind,   c) {
    c = calls[name, kind] + 0
    if (c == 0) return "0"
    return sprintf("%d%s (%.2f)", c, errors[name, kind] ? " [" errors[name, kind] " fail]" : "", c / stored)
  }
  BEGIN {
    split("tool floor keeping-floor", kinds, " ")
    for (k = 1; k <= 3; ++k) load(kinds[k])
    print "| system call | tool | floor | keeping floor |"
    print "|---|---|---|---|"
    count = 0
    for (name in names) sorted[++count] = name
    for (i = 2; i <= count; ++i)
      for (j = i; j > 1 && calls[sorted[j - 1], "tool"] + 0 < calls[sorted[j], "tool"] + 0; --j) {
        t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
      }
    for (i = 1; i <= count; ++i)
      printf "| `%s` | %s | %s | %s |\n", sorted[i], cell(sorted[i], "tool"),
        cell(sorted[i], "floor"), cell(sorted[i], "keeping-floor")
    printf "| all | %d (%.2f) | %d (%.2f) | %d (%.2f) |\n", total["tool"], total["tool"] / stored,
      total["floor"], total["floor"] / stored, total["keeping-floor"], total["keeping-floor"] / stored
    print ""
    per = total["tool"] / stored
    printf "tool calls per stored document: %.2f (target <= %s): %s\n", per, most, per <= most ? "PASS" : "FAIL"
    exit per > most
  }'
