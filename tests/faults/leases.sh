#!/usr/bin/env bash
# Write leases on COUNT documents of the tree (conf.json, streams and
# receive documents), held by a process that ignores the signal to let go.
# Each lease ends only when the kernel breaks it, a lease-break time after
# someone first opens the file: a run must start every break at once, so
# that its lease waiting is one lease-break time and the margin at most, not
# one per document. The lease-break time is lowered, for the length of the
# test only, to keep it short; the run must then end as an undisturbed one.
#
#   leases.sh BINARY SHIM COUNT
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2") count=$3
. "$here/lib.sh"
faults_enter_sandbox "$@"

setting=/proc/sys/fs/lease-break-time
break_time=3 margin=5 # the tool waits the lease-break time and 5 s more
earlier=$(cat "$setting")
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  echo "$earlier" >"$setting"
}
trap cleanup EXIT
echo "$break_time" >"$setting"

reference_tree 24
reset_tree "$work/tree"
leased=(conf.json netrecv/a-main.json netrecv/b-extra.json)
for i in $(seq 1 $((count - ${#leased[@]}))); do
  leased+=("$(printf 'netsend/s%03d.json' "$((i * 24 / count + 1))")")
done
ready=$work/leased
rm -f "$ready"
(cd "$conf" && exec perl -e '
  use Fcntl;
  my $ready = shift;
  $SIG{IO} = "IGNORE"; # told to let go, and never does
  my @held;
  for my $file (@ARGV) {
    open(my $fh, "+<", $file) or die "$file: $!";
    fcntl($fh, 1024, 1) or die "lease on $file: $!"; # F_SETLEASE, F_WRLCK
    push @held, $fh;
  }
  open(my $out, ">", $ready) or die "$ready: $!";
  print $out scalar(@held), "\n";
  close $out;
  sleep 600;
' "$ready" "${leased[@]}") </dev/null >/dev/null 2>"$work/holder.err" &
holder=$!
for _ in $(seq 500); do [ -s "$ready" ] && break; sleep 0.01; done
[ "$(cat "$ready" 2>/dev/null)" = "$count" ] ||
  { echo "FAIL: no leases on $count documents: $(cat "$work/holder.err")"; exit 1; }

start=$(date +%s%N)
status=0
timeout -k 5 600 "$binary" /nonexistent-old /nonexistent-new >"$work/out" 2>"$work/stderr" || status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
echo "$count leased documents, lease-break time $break_time s: the run took $elapsed_ms ms, exit $status"
[ "$status" = 0 ] || complain "exit $status: $(head -n 3 "$work/out")"
[ -s "$work/out" ] && complain "printed: $(head -n 3 "$work/out")"
[ "$elapsed_ms" -lt $(((break_time + margin) * 1000)) ] ||
  complain "$elapsed_ms ms of lease waiting, more than one lease-break time ($break_time s) and the margin ($margin s)"
# Breaks started one after another take a lease-break time each; within the
# margin, two of them would still pass the bound above.
[ "$elapsed_ms" -lt $((2 * break_time * 1000)) ] ||
  complain "$elapsed_ms ms of lease waiting: two lease-break times ($break_time s each), the breaks did not all start at the first lease"
snapshot "$conf" | diff "$work/final.snap" - >"$work/diff" ||
  complain "tree differs from an undisturbed upgrade: $(head -n 6 "$work/diff")"
exit "$faults_fail"
