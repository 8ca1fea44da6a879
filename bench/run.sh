#!/usr/bin/env bash
# Measures the upgrade tool against the floor (bench_floor: load every
# document, store exactly the documents the tool rewrites, same durability)
# over generated earlier-layout trees of N streams, and prints one table.
# Also measured: the floor without fsync, and the floor that repeats the
# passes of the tool's steps (bench_floor --steps).
#
#   bench/run.sh [--sizes "100 1000 10000"] [--runs 5] [--seed 1]
#                [--tool BIN --generate BIN --floor BIN] [--smoke]
#
# Without binaries it builds the project (scripts/build.sh). Everything runs
# at the real /etc/sonorel inside a private mount namespace with an overlay
# over /etc (the host's /etc is never touched), whose upper layer lies on a
# fresh ext4 file system in a loop-mounted image below /var/tmp (a plain
# folder there where loop devices are missing), so that fsync meets the
# disk. Runs alternate tool, floor, floor without
# fsync and step floor; before each run a fresh copy of the tree is put in
# place and flushed to disk, outside the timing. Each size is first checked:
# the tool must succeed silently and rewrite exactly the documents the
# generator predicted, with mode 0640 and owner "sonorel", and so must both
# floors.
# --smoke: N = 100, one run, no timing target. Needs root.
set -euo pipefail
. "$(dirname "$(realpath "$0")")/../scripts/sandbox.sh"

if [ "${1:-}" = "--inside" ]; then
  shift
  work=$1
  # shellcheck source=/dev/null
  . "$work/settings"
  # A fresh file system for every invocation, so that no earlier run's
  # deletions slow down inode allocation; a plain folder where loop devices
  # are not available.
  sandbox_setup_etc "$work/disk" ext4:8G
  echo "$sandbox_upper_fs" >"$work/fs"
  old=$(date -d '2001-01-01 00:00:00' +%s)

  # Which documents a run rewrote, judged by mtime; complains about a
  # rewritten document without the right mode and owner, and leftovers.
  rewritten() {
    find /etc/sonorel -type f -printf '%T@ %m %u %P\n' | sort -k4 |
      while read -r mtime mode owner rel; do
        [ "${mtime%.*}" = "$old" ] && continue
        [ "$mode $owner" = "640 sonorel" ] || echo "BAD-OWNER-OR-MODE $rel"
        echo "$rel"
      done
  }
  # Also measures the peak RSS of the command, which barely varies.
  check() { # NAME KIND N EXPECTED COMMAND...
    local name=$1 kind=$2 n=$3 expected=$4
    shift 4
    bash "$work/reset.sh" "$n"
    /usr/bin/time -f %M -o "$work/$n.$kind.rss" "$@" >"$work/out" 2>&1 ||
      { echo "$name failed at N=$n:"; cat "$work/out"; return 1; }
    [ -s "$work/out" ] && { echo "$name printed at N=$n:"; cat "$work/out"; return 1; }
    rewritten >"$work/got"
    diff -u "$expected" "$work/got" >"$work/diff" ||
      { echo "$name rewrote other documents than expected at N=$n:"; head -40 "$work/diff"; return 1; }
  }
  median() { sort -g | awk '{v[NR] = $1} END {m = int((NR + 1) / 2); print (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2}'; }

  tool=("$tool_bin" /nonexistent-old /nonexistent-new)
  for n in $sizes; do
    written=$work/trees/$n/written stores=$work/trees/$n/stores
    floor=("$floor_bin" /etc/sonorel "$stores")
    nosync=("$floor_bin" --no-sync /etc/sonorel "$stores")
    steps=("$floor_bin" --steps /etc/sonorel "$stores")
    check tool tool "$n" "$written" "${tool[@]}"
    check floor floor "$n" "$written" "${floor[@]}"
    check "floor --steps" steps "$n" "$written" "${steps[@]}"
    for _ in $(seq "$runs"); do
      for kind in tool floor nosync steps; do
        case $kind in
          tool) command=("${tool[@]}") ;;
          floor) command=("${floor[@]}") ;;
          nosync) command=("${nosync[@]}") ;;
          steps) command=("${steps[@]}") ;;
        esac
        hyperfine -N --runs 1 --style none --prepare "bash $work/reset.sh $n" \
          --export-csv "$work/run.csv" "${command[*]}" >/dev/null
        # wall user system, in seconds
        awk -F, 'NR == 2 {print $2, $5, $6}' "$work/run.csv" >>"$work/$n.$kind.times"
      done
    done
    for kind in tool floor nosync steps; do
      wall=$(awk '{print $1}' "$work/$n.$kind.times" | median)
      cpu=$(awk '{print $2 + $3}' "$work/$n.$kind.times" | median)
      rss=0
      [ -f "$work/$n.$kind.rss" ] && rss=$(median <"$work/$n.$kind.rss")
      echo "$n $kind $wall $cpu $rss" >>"$work/results"
    done
    # Ratios per pair of neighbouring runs, then their median: the disk's
    # mood changes over seconds, and neighbours share it.
    for base in floor steps; do
      wall=$(paste "$work/$n.tool.times" "$work/$n.$base.times" |
        awk '{print $1 / $4}' | median)
      cpu=$(paste "$work/$n.tool.times" "$work/$n.$base.times" |
        awk '{print ($2 + $3) / ($5 + $6)}' | median)
      echo "$n tool/$base $wall $cpu 0" >>"$work/results"
    done
  done
  exit 0
fi

sizes="100 1000 10000" runs=5 seed=1 smoke=0
tool_bin= generate_bin= floor_bin=
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --tool) tool_bin=$(realpath "$2"); shift 2 ;;
    --generate) generate_bin=$(realpath "$2"); shift 2 ;;
    --floor) floor_bin=$(realpath "$2"); shift 2 ;;
    --smoke) smoke=1 sizes=100 runs=1; shift ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

sandbox_need_root
if ! command -v hyperfine >/dev/null || [ ! -x /usr/bin/time ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update >/dev/null
  apt-get install -y --no-install-recommends hyperfine time >/dev/null
fi
root=$(dirname "$(realpath "$0")")/..
if [ -z "$tool_bin" ]; then
  build=${BUILD_DIR:-$root/build}
  bash "$root/scripts/build.sh" >/dev/null
  tool_bin=$build/sonorel-upgrade
  generate_bin=$build/bench/bench_generate
  floor_bin=$build/bench/bench_floor
fi
# hyperfine without a shell splits its command at blanks.
case "$tool_bin$floor_bin" in *' '*)
  echo "run.sh: binary paths must not hold blanks" >&2; exit 2 ;;
esac

# /var/tmp, not /tmp: the durable writes must meet a real disk.
work=$(mktemp -d /var/tmp/sonorel-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/trees"
cat >"$work/settings" <<EOF
sizes="$sizes" runs=$runs
tool_bin=$tool_bin floor_bin=$floor_bin
EOF
# The used tree is moved aside, not deleted: on ext4 without a journal,
# files deleted moments before make every new inode of the next run slower
# (the allocator skips recently deleted ones), a cost that would grow with
# the number of runs and sizes rather than with the tool's work.
cat >"$work/reset.sh" <<EOF
mkdir -p /etc/sonorel-bench-used
[ ! -e /etc/sonorel ] || mv /etc/sonorel /etc/sonorel-bench-used/\$(date +%s%N)
cp -a $work/trees/\$1/sonorel /etc/sonorel
sync
EOF
for n in $sizes; do
  mkdir "$work/trees/$n"
  "$generate_bin" --seed "$seed" "$n" "$work/trees/$n" \
    "$work/trees/$n/written" "$work/trees/$n/stores"
  find "$work/trees/$n/sonorel" -exec touch -h -d '2001-01-01 00:00:00' {} +
done

sandbox_reexec --inside "$work"
echo "file system: $(cat "$work/fs"); medians of $runs alternating runs (ratios: median of"
echo "the ratios of neighbouring runs); peak RSS from one run; per document: wall / docs"
echo

# One row per size: times in ms, per document in microseconds, RSS in MiB.
awk -v smoke="$smoke" -v trees="$work/trees" '
  function ratio(a, b) { return b > 0 ? a / b : 0 }
  $2 ~ /\// { wall_ratio[$1, $2] = $3; cpu_ratio[$1, $2] = $4; next }
  { wall[$1, $2] = $3 * 1000; cpu[$1, $2] = $4 * 1000; rss[$1, $2] = $5 / 1024
    if (!($1 in seen)) { seen[$1] = 1; order[++count] = $1 } }
  END {
    print "| N | docs | rewritten | tool wall ms | floor wall ms | wall ratio | tool us/doc | floor us/doc | tool CPU ms | floor CPU ms | CPU ratio | tool RSS MiB | floor RSS MiB | RSS ratio | floor no-fsync wall ms | step floor wall ms | tool / step floor wall | tool / step floor CPU |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    worst_wall = worst_cpu = 0
    for (i = 1; i <= count; ++i) {
      n = order[i]; docs = n + 2
      written = 0
      while ((getline line < (trees "/" n "/written")) > 0) ++written
      wr = wall_ratio[n, "tool/floor"]; cr = cpu_ratio[n, "tool/floor"]
      rr = ratio(rss[n, "tool"], rss[n, "floor"])
      per[i] = 1000 * wall[n, "tool"] / docs
      per_cpu[i] = 1000 * cpu[n, "tool"] / docs
      printf "| %d | %d | %d | %.1f | %.1f | %.3f | %.0f | %.0f | %.1f | %.1f | %.3f | %.1f | %.1f | %.2f | %.1f | %.1f | %.3f | %.3f |\n",
        n, docs, written, wall[n, "tool"], wall[n, "floor"], wr, per[i],
        1000 * wall[n, "floor"] / docs, cpu[n, "tool"], cpu[n, "floor"], cr,
        rss[n, "tool"], rss[n, "floor"], rr, wall[n, "nosync"], wall[n, "steps"],
        wall_ratio[n, "tool/steps"], cpu_ratio[n, "tool/steps"]
      if (wr > worst_wall) worst_wall = wr
      if (cr > worst_cpu) worst_cpu = cr
      last_rss = rr
    }
    if (smoke) exit
    printf "\nworst wall ratio %.3f (target <= 1.10): %s\n", worst_wall, worst_wall <= 1.10 ? "met" : "MISSED"
    printf "worst CPU ratio %.3f (target <= 1.10): %s\n", worst_cpu, worst_cpu <= 1.10 ? "met" : "MISSED"
    flat = ratio(per[count], per[1])
    printf "tool wall time per document at N=%d over N=%d: %.2f (flat: <= 1.20): %s\n", order[count], order[1], flat, flat <= 1.20 ? "met" : "MISSED"
    flat = ratio(per_cpu[count], per_cpu[1])
    printf "tool CPU time per document at N=%d over N=%d: %.2f (flat: <= 1.20): %s\n", order[count], order[1], flat, flat <= 1.20 ? "met" : "MISSED"
    printf "peak RSS ratio at N=%d %.2f (target <= 1.20): %s\n", order[count], last_rss, last_rss <= 1.20 ? "met" : "MISSED"
  }' "$work/results"
