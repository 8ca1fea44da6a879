#!/usr/bin/env bash
# Measures the upgrade tool against floors over generated earlier-layout
# trees of N streams, counts the flush requests that reach the block device
# in every run, prints one table and checks the targets, each a ratio of
# runs made in this invocation (PASS/FAIL; exit 1 if any fails).
#
#   bench/run.sh [--sizes "100 1000 10000"] [--runs 5] [--seed 1] [--flash]
#                [--tool BIN] [--bench-dir DIR] [--smoke] [--no-extra]
#
# Floors (bench_floor): "floor" loads every document once and stores the
# documents the tool rewrites, each once, as one group commit (temporaries,
# one syncfs, renames, one fsync per folder); "keeping floor" does the same
# with the tool's keeping (a link per replaced document into a set made in
# the same commit) and its durable step for the file system (each
# temporary's write-back checked); "per-doc" stores them one by one
# (temporary, fsync, rename, fsync of the folder); "no-fsync" does the
# same without syncing.
#
# --tool: the binary to measure (default: this checkout's build).
# --bench-dir: where bench_generate, bench_floor, bench_measure (and
#   bench_slowflush) are; without it this checkout is built
#   (scripts/build.sh).
# --flash: every flush of the device costs 5 ms (bench_slowflush under the
#   loop device); default sizes "1000" and 3 runs.
# --smoke: N = 100, one run, no target checked (see the end).
# --no-extra: leaves out the three extra rows: peak RSS over 20 convertible
#   streams of 20 MB against the floor, the tool under a hard limit of 16
#   descriptors, and a dry run against the real run at the largest N (never
#   run with --smoke or --flash).
#
# Everything runs at the real /etc/sonorel inside a private mount namespace
# with an overlay over /etc (the host's /etc is never touched), whose upper
# layer lies on a fresh ext4 file system on a loop device. Runs alternate
# tool, floor, per-doc and no-fsync; before each run a fresh copy of the
# tree is put in place and flushed, outside the measurement. Each size is
# first checked: the tool must succeed silently and rewrite exactly the
# documents the generator predicted, with mode 0640 and owner "sonorel",
# and so must every floor. Needs root.
set -euo pipefail
. "$(dirname "$(realpath "$0")")/../scripts/sandbox.sh"

flash_delay_us=5000

# Inside the private mount namespace: the sandbox of scripts/sandbox.sh on
# a fresh ext4 on a loop device, in flash mode over bench_slowflush (the
# image in memory, so that only the flushes are slow). Sets $stat, the loop
# device's stat file ("-" without one).
bench_enter() { # WORK FLASH SLOWFLUSH UID
  # Room for the inodes of every tree a run moves aside (one per file):
  # five kinds at the largest N with the dry run's rows take about 450,000.
  local work=$1 flash=$2 slowflush=$3 uid=$4 upper=ext4:12G
  if [ "$flash" = 1 ]; then
    fuse=$work/slowflush
    mkdir "$fuse"
    truncate -s 2G "$work/shm/backing"
    # libfuse 3.14 warns about its own default for idle threads otherwise.
    "$slowflush" "$work/shm/backing" "$flash_delay_us" "$fuse" \
      -f -o allow_other -o max_idle_threads=16 &
    fuse_pid=$!
    trap bench_leave EXIT
    for _ in $(seq 100); do
      mountpoint -q "$fuse" && break
      sleep 0.1
    done
    mountpoint -q "$fuse" || { echo "bench_slowflush did not mount" >&2; return 1; }
    upper=ext4:$fuse/image
  fi
  sandbox_setup_etc "$work/disk" "$upper" "$uid"
  stat=${sandbox_stat:--}
  if [ "$flash" = 1 ]; then
    [ -n "$sandbox_loop" ] || { echo "flash mode needs a loop device" >&2; return 1; }
    echo "$sandbox_upper_fs over bench_slowflush ($((flash_delay_us / 1000)) ms per flush)" >"$work/fs"
  elif [ -n "$sandbox_loop" ]; then
    echo "$sandbox_upper_fs" >"$work/fs"
  else
    echo "$sandbox_upper_fs (no loop device: flushes not counted)" >"$work/fs"
  fi
}
# The FUSE daemon keeps the namespace alive: unmount in order, then stop it.
bench_leave() {
  umount /etc 2>/dev/null || true
  umount "$work/disk" 2>/dev/null || true
  # The loop device lets go of the image asynchronously.
  for _ in $(seq 100); do
    umount "$fuse" 2>/dev/null && break
    sleep 0.1
  done
  wait "$fuse_pid" || true
}

if [ "${1:-}" = "--inside" ]; then
  shift
  work=$1
  # shellcheck source=/dev/null
  . "$work/settings"
  bench_enter "$work" "$flash" "$bench_dir/bench_slowflush" "$uid"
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
  check() { # NAME N EXPECTED COMMAND...
    local name=$1 n=$2 expected=$3
    shift 3
    bash "$work/reset.sh" "$n"
    "$@" >"$work/out" 2>&1 ||
      { echo "$name failed at N=$n:"; cat "$work/out"; return 1; }
    [ -s "$work/out" ] && { echo "$name printed at N=$n:"; cat "$work/out"; return 1; }
    rewritten >"$work/got"
    diff -u "$expected" "$work/got" >"$work/diff" ||
      { echo "$name rewrote other documents than expected at N=$n:"; head -40 "$work/diff"; return 1; }
  }

  kinds="tool keep floor perdoc nosync"
  for n in $sizes; do
    written=$work/trees/$n/written
    declare -A command=(
      [tool]="$tool_bin /nonexistent-old /nonexistent-new"
      [keep]="$bench_dir/bench_floor --keep /etc/sonorel $written"
      [floor]="$bench_dir/bench_floor /etc/sonorel $written"
      [perdoc]="$bench_dir/bench_floor --per-document /etc/sonorel $written"
      [nosync]="$bench_dir/bench_floor --no-sync /etc/sonorel $written")
    for kind in $kinds; do
      # shellcheck disable=SC2086
      check "$kind" "$n" "$written" ${command[$kind]}
    done
    for _ in $(seq "$runs"); do
      for kind in $kinds; do
        bash "$work/reset.sh" "$n"
        # Lines of wall user system (seconds), peak RSS (KiB), flushes.
        # shellcheck disable=SC2086
        "$bench_dir/bench_measure" "$stat" "$work/$n.$kind.times" \
          ${command[$kind]} >"$work/out" 2>&1 ||
          { echo "$kind failed at N=$n:"; cat "$work/out"; exit 1; }
      done
    done
  done
  [ "$extra" = 1 ] || exit 0
  # Peak RSS over large convertible streams: tool against floor.
  big=$work/trees/big/written
  declare -A big_command=(
    [tool]="$tool_bin /nonexistent-old /nonexistent-new"
    [floor]="$bench_dir/bench_floor /etc/sonorel $big")
  for kind in tool floor; do
    # shellcheck disable=SC2086
    check "$kind" big "$big" ${big_command[$kind]}
  done
  # The same result under a hard descriptor limit of 16.
  limited="$(command -v prlimit) --nofile=16:16 $tool_bin /nonexistent-old /nonexistent-new"
  # shellcheck disable=SC2086
  check "tool at 16 descriptors" "$limit_n" "$work/trees/$limit_n/written" $limited
  # A dry run against the real run: it must name exactly the documents the
  # run rewrites and leave the tree as it was.
  dry="$tool_bin --dry-run /nonexistent-old /nonexistent-new"
  bash "$work/reset.sh" "$dry_n"
  status=0
  $dry >"$work/out" || status=$?
  sed -n 's|^<6> Would store /etc/sonorel/||p' "$work/out" | sort >"$work/dry.named"
  rewritten >"$work/got"
  if [ "$status" != 2 ] || [ -s "$work/got" ] ||
    ! diff -u "$work/trees/$dry_n/written" "$work/dry.named" >"$work/diff"; then
    echo "the dry run at N=$dry_n (exit $status) did not foretell the run:"
    head -40 "$work/diff" "$work/got"
    exit 1
  fi
  for _ in $(seq "$runs"); do
    for kind in dry tool; do
      bash "$work/reset.sh" "$dry_n"
      if [ "$kind" = dry ]; then
        # shellcheck disable=SC2086
        "$bench_dir/bench_measure" --status 2 "$stat" "$work/$dry_n.dry.times" \
          $dry >"$work/out" 2>&1 ||
          { echo "the dry run failed:"; cat "$work/out"; exit 1; }
      else
        # shellcheck disable=SC2086
        "$bench_dir/bench_measure" "$stat" "$work/$dry_n.run.times" \
          ${command[tool]} >"$work/out" 2>&1 ||
          { echo "the tool failed:"; cat "$work/out"; exit 1; }
      fi
    done
  done
  for _ in $(seq "$runs"); do
    for kind in tool floor; do
      bash "$work/reset.sh" big
      # shellcheck disable=SC2086
      "$bench_dir/bench_measure" "$stat" "$work/big.$kind.times" \
        ${big_command[$kind]} >"$work/out" 2>&1 ||
        { echo "$kind failed on the large streams:"; cat "$work/out"; exit 1; }
    done
    bash "$work/reset.sh" "$limit_n"
    # shellcheck disable=SC2086
    "$bench_dir/bench_measure" "$stat" "$work/$limit_n.limited.times" \
      $limited >"$work/out" 2>&1 ||
      { echo "the tool failed at 16 descriptors:"; cat "$work/out"; exit 1; }
  done
  exit 0
fi

sizes= runs= seed=1 smoke=0 flash=0 extra=1
tool_bin= bench_dir=
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --flash) flash=1; shift ;;
    --tool) tool_bin=$(realpath "$2"); shift 2 ;;
    --bench-dir) bench_dir=$(realpath "$2"); shift 2 ;;
    --smoke) smoke=1 sizes=100 runs=1; shift ;;
    --no-extra) extra=0; shift ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$smoke" = 0 ] && [ "$flash" = 0 ] || extra=0
if [ "$flash" = 1 ]; then
  sizes=${sizes:-1000} runs=${runs:-3}
else
  sizes=${sizes:-100 1000 10000} runs=${runs:-5}
fi

sandbox_need_root
if [ "$flash" = 1 ] && ! pkg-config --exists fuse3; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update >/dev/null
  apt-get install -y --no-install-recommends fuse3 libfuse3-dev >/dev/null
fi
root=$(dirname "$(realpath "$0")")/..
if [ -z "$bench_dir" ] || [ -z "$tool_bin" ]; then
  build=${BUILD_DIR:-$root/build}
  if [ -z "$bench_dir" ] || [ ! -x "$build/sonorel-upgrade" ]; then
    bash "$root/scripts/build.sh" >/dev/null
  fi
  tool_bin=${tool_bin:-$build/sonorel-upgrade}
  bench_dir=${bench_dir:-$build/bench}
fi
if [ "$flash" = 1 ] && [ ! -x "$bench_dir/bench_slowflush" ]; then
  echo "run.sh: no $bench_dir/bench_slowflush (built when fuse3 is found)" >&2
  exit 2
fi
# Commands are split at blanks.
case "$tool_bin$bench_dir" in *' '*)
  echo "run.sh: binary paths must not hold blanks" >&2; exit 2 ;;
esac

# /var/tmp, not /tmp: the durable writes must meet a real disk.
work=$(mktemp -d /var/tmp/sonorel-bench.XXXXXX)
mkdir "$work/trees"
if [ "$flash" = 1 ]; then
  shm=$(mktemp -d /dev/shm/sonorel-bench.XXXXXX)
  ln -s "$shm" "$work/shm"
  trap 'rm -rf "$work" "$shm"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
uid=$(sandbox_free_id)
# The descriptor-limited run uses N = 1,000 when measured, else the first N.
limit_n=${sizes%% *}
case " $sizes " in *" 1000 "*) limit_n=1000 ;; esac
# The dry run is measured at the largest N.
dry_n=${sizes##* }
cat >"$work/settings" <<EOF
sizes="$sizes" runs=$runs uid=$uid flash=$flash extra=$extra
limit_n=$limit_n dry_n=$dry_n
tool_bin=$tool_bin bench_dir=$bench_dir
EOF
# The used tree is moved aside, not deleted: on ext4 without a journal,
# files deleted moments before make every new inode of the next run slower
# (the allocator skips recently deleted ones), a cost that would grow with
# the number of runs and sizes rather than with the tool's work.
cat >"$work/reset.sh" <<EOF
mkdir -p /etc/sonorel-bench-used
[ ! -e /etc/sonorel ] || mv /etc/sonorel /etc/sonorel-bench-used/\$(date +%s%N)
# What a run kept goes too: every run is the first of its upgrade.
[ ! -e /etc/sonorel.earlier ] || mv /etc/sonorel.earlier /etc/sonorel-bench-used/earlier-\$(date +%s%N)
cp -a $work/trees/\$1/sonorel /etc/sonorel
sync
EOF
for n in $sizes; do
  mkdir "$work/trees/$n"
  "$bench_dir/bench_generate" --seed "$seed" "$n" "$work/trees/$n" \
    "$work/trees/$n/written" "$work/trees/$n/stores"
  find "$work/trees/$n/sonorel" -exec touch -h -d '2001-01-01 00:00:00' {} +
done
if [ "$extra" = 1 ]; then
  mkdir "$work/trees/big"
  "$bench_dir/bench_generate" --seed "$seed" --pairs-only --padding 20000000 \
    20 "$work/trees/big" "$work/trees/big/written" "$work/trees/big/stores"
  find "$work/trees/big/sonorel" -exec touch -h -d '2001-01-01 00:00:00' {} +
fi

sandbox_reexec --inside "$work"
echo "file system: $(cat "$work/fs"); medians of $runs alternating runs (ratios: median of"
echo "the ratios of neighbouring runs; flushes: median, the tool's maximum in the targets)"
echo

for n in $sizes; do
  wc -l <"$work/trees/$n/written" >"$work/$n.written"
done
# One row per size: times in ms, RSS in MiB, flushes per run. The smoke
# test checks no target: one run at N = 100 has no statistics. It does
# check that flushes are counted, which every mode relies on.
failed=0
awk -v smoke="$smoke" -v flash="$flash" -v sizes="$sizes" -v work="$work" \
    -v delay_ms="$((flash_delay_us / 1000))" '
  function median(list, count,   i, j, t, v) {
    for (i = 1; i <= count; ++i) v[i] = list[i]
    for (i = 2; i <= count; ++i)
      for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
  }
  function load(n, kind,   file, line, f, count) {
    file = work "/" n "." kind ".times"; count = 0
    while ((getline line < file) > 0) {
      split(line, f, " "); ++count
      W[kind, count] = f[1]; C[kind, count] = f[2] + f[3]
      R[kind, count] = f[4]; F[kind, count] = f[5]
    }
    close(file)
    return count
  }
  function column(array, kind, count,   i, v) {
    for (i = 1; i <= count; ++i) v[i] = array[kind, i]
    return median(v, count)
  }
  function ratio(array, a, b, count,   i, v) {
    for (i = 1; i <= count; ++i) v[i] = array[b, i] > 0 ? array[a, i] / array[b, i] : 0
    return median(v, count)
  }
  function verdict(ok) { if (!ok) failed = 1; return ok ? "PASS" : "FAIL" }
  function flushes(value) { return value < 0 ? "-" : sprintf("%d", value) }
  BEGIN {
    split("tool keep floor perdoc nosync", kinds, " ")
    floor_name["keep"] = "keeping"; floor_name["floor"] = "group"
    floor_target["keep"] = 1.05; floor_target["floor"] = 1.15
    print "| N | floor | docs | rewritten | tool wall ms | floor wall ms | tool / floor wall | tool CPU ms | floor CPU ms | tool / floor CPU | tool RSS MiB | floor RSS MiB | RSS ratio | tool flushes | floor flushes | per-doc floor wall ms | per-doc floor flushes | tool / per-doc wall | no-fsync wall ms | no-fsync flushes | tool / no-fsync wall |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    count_sizes = split(sizes, ns, " ")
    for (s = 1; s <= count_sizes; ++s) {
      n = ns[s]
      getline written < (work "/" n ".written")
      for (k in kinds) runs = load(n, kinds[k])
      for (k in kinds) {
        kind = kinds[k]
        wall[n, kind] = 1000 * column(W, kind, runs); cpu[n, kind] = 1000 * column(C, kind, runs)
        rss[n, kind] = column(R, kind, runs) / 1024; flush[n, kind] = column(F, kind, runs)
      }
      for (f in floor_name) {
        wr[n, f] = ratio(W, "tool", f, runs); cr[n, f] = ratio(C, "tool", f, runs)
        rr[n, f] = rss[n, f] > 0 ? rss[n, "tool"] / rss[n, f] : 0
      }
      pr[n] = ratio(W, "tool", "perdoc", runs); nr[n] = ratio(W, "tool", "nosync", runs)
      most[n] = F["tool", 1]; least_perdoc[n] = F["perdoc", 1]
      slowest_flush[n] = 1e9
      for (i = 1; i <= runs; ++i) {
        if (F["tool", i] > most[n]) most[n] = F["tool", i]
        if (F["perdoc", i] < least_perdoc[n]) least_perdoc[n] = F["perdoc", i]
        if (F["perdoc", i] > 0 && 1000 * W["perdoc", i] / F["perdoc", i] < slowest_flush[n])
          slowest_flush[n] = 1000 * W["perdoc", i] / F["perdoc", i]
      }
      rewritten[n] = written
      split("keep floor", shown, " ")
      for (k = 1; k <= 2; ++k) {
        f = shown[k]
        printf "| %d | %s | %d | %d | %.1f | %.1f | %.3f | %.1f | %.1f | %.3f | %.1f | %.1f | %.2f | %s | %s | %.1f | %s | %.3f | %.1f | %s | %.3f |\n",
          n, floor_name[f], n + 2, written, wall[n, "tool"], wall[n, f], wr[n, f],
          cpu[n, "tool"], cpu[n, f], cr[n, f], rss[n, "tool"], rss[n, f], rr[n, f],
          flushes(flush[n, "tool"]), flushes(flush[n, f]),
          wall[n, "perdoc"], flushes(flush[n, "perdoc"]), pr[n],
          wall[n, "nosync"], flushes(flush[n, "nosync"]), nr[n]
      }
    }
    print ""
    # Measurement checks: a per-document store reaches the device at least
    # once, and in flash mode each of those flushes took the delay.
    for (s = 1; s <= count_sizes; ++s) {
      n = ns[s]
      if (least_perdoc[n] < 0) { print "flushes not counted (no loop device): FAIL"; failed = 1; continue }
      printf "measurement: per-doc floor flushes at N=%d at least %d, one per rewritten document (%d): %s\n",
        n, least_perdoc[n], rewritten[n], verdict(least_perdoc[n] >= rewritten[n])
      if (flash)
        printf "measurement: per-doc floor wall per flush at N=%d at least %.2f ms (>= %d ms): %s\n",
          n, slowest_flush[n], delay_ms, verdict(slowest_flush[n] >= delay_ms)
    }
    if (smoke) exit failed
    for (s = 1; s <= count_sizes; ++s) {
      n = ns[s]
      printf "flushes per tool run at N=%d: at most %d (target <= 8): %s\n", n, most[n], verdict(most[n] >= 0 && most[n] <= 8)
      for (k = 1; k <= 2; ++k) {
        f = shown[k]
        printf "tool / %s floor wall at N=%d: %.3f (target <= %.2f): %s\n", floor_name[f], n, wr[n, f], floor_target[f], verdict(wr[n, f] <= floor_target[f])
        printf "tool / %s floor CPU at N=%d: %.3f (target <= %.2f): %s\n", floor_name[f], n, cr[n, f], floor_target[f], verdict(cr[n, f] <= floor_target[f])
      }
      if (n == 10000) {
        printf "tool / no-fsync floor wall at N=%d: %.3f (target <= 1.5): %s\n", n, nr[n], verdict(nr[n] <= 1.5)
        printf "peak RSS tool / group floor at N=%d: %.2f (target <= 1.2): %s\n", n, rr[n, "floor"], verdict(rr[n, "floor"] <= 1.2)
      }
      if (flash && n == 1000)
        printf "flash: tool / per-doc floor wall at N=%d: %.3f (target <= 0.05): %s\n", n, pr[n], verdict(pr[n] <= 0.05)
    }
    exit failed
  }' || failed=1
[ "$extra" = 1 ] || exit "$failed"
# The two extra rows: medians of the runs, as in the table above.
largest=$(find "$work/trees/big/sonorel" -type f -printf '%s\n' | sort -n | tail -n 1)
awk -v work="$work" -v n="$limit_n" -v largest="$largest" -v dry_n="$dry_n" '
  function median(file, field,   line, f, v, count, i, j, t) {
    count = 0
    while ((getline line < file) > 0) { split(line, f, " "); v[++count] = field == 2 ? f[2] + f[3] : f[field] }
    close(file)
    for (i = 2; i <= count; ++i)
      for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
  }
  function most(file, field,   line, f, m) {
    m = -1
    while ((getline line < file) > 0) { split(line, f, " "); if (f[field] > m) m = f[field] }
    close(file)
    return m
  }
  BEGIN {
    tool = median(work "/big.tool.times", 4) / 1024; floor = median(work "/big.floor.times", 4) / 1024
    mib = largest / 1048576
    print "| 20 convertible streams of 20 MB | tool RSS MiB | floor RSS MiB | tool - floor MiB | largest document MiB | tool wall ms | floor wall ms |"
    print "|---|---|---|---|---|---|---|"
    printf "| | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |\n", tool, floor, tool - floor, mib,
      1000 * median(work "/big.tool.times", 1), 1000 * median(work "/big.floor.times", 1)
    print ""
    limited = work "/" n ".limited.times"; free = work "/" n ".tool.times"
    print "| N | descriptors | tool wall ms | tool wall ms, no limit | tool CPU ms | tool CPU ms, no limit | flushes | flushes, no limit |"
    print "|---|---|---|---|---|---|---|---|"
    printf "| %d | 16 | %.1f | %.1f | %.1f | %.1f | %d | %d |\n", n,
      1000 * median(limited, 1), 1000 * median(free, 1), 1000 * median(limited, 2), 1000 * median(free, 2),
      median(limited, 5), median(free, 5)
    print ""
    dry = work "/" dry_n ".dry.times"; run = work "/" dry_n ".run.times"
    print "| N | dry run wall ms | run wall ms | dry / run wall | dry run CPU ms | run CPU ms | dry / run CPU | dry run RSS MiB | run RSS MiB | dry run flushes | run flushes |"
    print "|---|---|---|---|---|---|---|---|---|---|---|"
    dw = median(dry, 1); rw = median(run, 1); dc = median(dry, 2); rc = median(run, 2)
    printf "| %d | %.1f | %.1f | %.3f | %.1f | %.1f | %.3f | %.1f | %.1f | %d | %d |\n", dry_n,
      1000 * dw, 1000 * rw, dw / rw, 1000 * dc, 1000 * rc, dc / rc,
      median(dry, 4) / 1024, median(run, 4) / 1024, median(dry, 5), median(run, 5)
    print ""
    ok3 = dw <= rw && dc <= rc
    printf "dry run at N=%d: wall %.3f and CPU %.3f of the real run (target <= 1): %s\n", dry_n, dw / rw, dc / rc, ok3 ? "PASS" : "FAIL"
    ok = tool - floor <= 3 * mib
    printf "peak RSS over 20 streams of 20 MB: %.1f MiB above the floor, at most 3 x %.1f MiB: %s\n", tool - floor, mib, ok ? "PASS" : "FAIL"
    m = most(limited, 5)
    # One commit, whatever the limit: the window settles without flushing.
    ok2 = m >= 0 && m <= 24
    printf "flushes per tool run at 16 descriptors, N=%d: at most %d (one commit; target <= 24): %s\n", n, m, ok2 ? "PASS" : "FAIL"
    exit !(ok && ok2 && ok3)
  }' || failed=1
exit "$failed"
