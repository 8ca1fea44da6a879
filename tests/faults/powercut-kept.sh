#!/usr/bin/env bash
# Cuts the power while an upgrade keeps what it replaces and while --restore
# puts it back, with the disk at the folder that holds the configuration, so
# that the configuration and its kept set share the file system and keeping
# is a link. The tool works on it through --root (the disk is ROOT/etc,
# with its own passwd). After a cut before any call of the undisturbed
# upgrade, every document holds its earlier or its upgraded content, and
# --restore, or a plain re-run and then --restore, gives back the exact
# earlier tree (bytes, modes, owners). After a cut before any call of the
# undisturbed --restore, every document holds its upgraded or its earlier
# content, and a second --restore gives back the exact earlier tree.
#
#   powercut-kept.sh BINARY SHIM FS_SHUTDOWN [FS] [STRIDE]
#
# FS: ext4 (default), f2fs or ubifs (tests/faults/powercut-disk.sh; its
# first kind of cut). STRIDE (default 1) spaces the cuts. One more cut comes
# after the upgrade's exit 0: what it stored and kept is on storage by then.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1") shim=$(realpath "$2") FS_SHUTDOWN=$(realpath "$3")
fs=ext4
set -- "${@:4}"
case ${1:-} in ext4 | f2fs | ubifs) fs=$1; shift ;; esac
stride=${1:-1}
set -- "$binary" "$shim" "$FS_SHUTDOWN" "$fs" "$stride"
. "$here/lib.sh"
. "$here/powercut-disk.sh"
faults_enter_sandbox "$@"
root=$work/root
conf=$root/etc # the disk: the folder of the configuration and of its set
disk_setup "$fs"
tree=$conf/sonorel kept=$conf/sonorel.earlier
kind=$(disk_cut_kinds | cut -d' ' -f1)

reset_disk() { disk_reset_etc "$1"; }

# The tool over the disk; FAULT_ settings first.
tool() { # [SETTING=VALUE]... -- ARG...
  local settings=()
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  local status=0
  { env FAULT_ROOT="$conf" LD_PRELOAD="$shim" "${settings[@]}" \
    "$binary" --root "$root" "$@" >"$work/out" || status=$?; } 2>"$work/stderr"
  echo "$status" >"$work/status"
}

upgrade=(/nonexistent-old /nonexistent-new)

# Every document holds its earlier content or a version the undisturbed
# upgrade stores on the way (its last, or the receive document before its
# conversion), whole; no other document appears and none goes.
check_either() { # WHAT
  snapshot "$tree" | awk -F'\t' -v what="$1" "$temporary_awk"'
    FILENAME == ARGV[1] { early[$1] = $6; next }
    FILENAME == ARGV[2] { late[$1] = $6; next }
    FILENAME == ARGV[3] { stored[$2 "\t" $3] = 1; next }
    {
      seen[$1] = 1
      if (temporary($1)) next
      if (!($1 in early) && !($1 in late)) { print "FAIL: " what ": unexpected " $1; bad = 1; next }
      if ($2 == "f" && $6 != early[$1] && $6 != late[$1] && !(($1 "\t" $6) in stored)) {
        print "FAIL: " what ": " $1 " holds neither its earlier content nor a stored version"; bad = 1
      }
    }
    END { for (p in early) if (!(p in seen) && (p in late)) { print "FAIL: " what ": missing " p; bad = 1 }
          exit bad }' "$work/earlier.snap" "$work/upgraded.snap" "$work/versions" - || faults_fail=1
}

# Temporary files a cut left stay until the next upgrade sweeps them.
check_earlier() { # WHAT
  snapshot "$tree" | awk -F'\t' "$temporary_awk"' !temporary($1)' |
    diff "$work/earlier.snap" - >"$work/diff" ||
    complain "$1: not the earlier tree: $(head -n 6 "$work/diff")"
  [ ! -e "$kept" ] || complain "$1: the kept set stayed: $(cat "$work/out")"
}

# The --restore just run put the earlier tree back, or found nothing to
# restore (a cut before the set, or after it was dropped).
check_restored() { # WHAT
  case $(cat "$work/status") in
    0) ;;
    1) grep -q '^<3> Nothing to restore' "$work/out" ||
         complain "$1: $(cat "$work/out")" ;;
    *) complain "$1: exit $(cat "$work/status")" ;;
  esac
  check_earlier "$1"
}

calls_of() { # LOG
  wc -l <"$1"
}

bash "$here/make_tree.sh" "$work/typical" 7
reset_disk "$work/typical"
snapshot "$tree" >"$work/earlier.snap"
(cd "$tree" && find . -type f -printf '%P %i\n' | sort) >"$work/earlier.inodes"
: >"$work/upgrade.log"
tool FAULT_LOG="$work/upgrade.log" -- "${upgrade[@]}"
[ "$(cat "$work/status")" = 0 ] || { complain "undisturbed upgrade: exit $(cat "$work/status"): $(cat "$work/out")"; exit 1; }
[ -d "$kept" ] || { complain "the undisturbed upgrade kept nothing"; exit 1; }
snapshot "$tree" >"$work/upgraded.snap"
# Keeping is a link: a kept document is the earlier file itself.
(cd "$kept" && find . -type f -name '*.json' -printf '%P %i\n' | sort) >"$work/kept.inodes"
join "$work/kept.inodes" "$work/earlier.inodes" | awk '$2 != $3 { print "FAIL: " $1 " is kept as a copy, not a link"; bad = 1 }
  END { exit bad }' || faults_fail=1
[ -s "$work/kept.inodes" ] || complain "no document kept"
reset_disk "$work/typical"
rm -rf "$work/record" && mkdir "$work/record"
conf=$tree tool FAULT_ROOT="$tree" FAULT_RECORD="$work/record" -- "${upgrade[@]}"
conf=$tree recorded_stores "$work/record" >"$work/versions"
: >"$work/restore.log"
tool FAULT_LOG="$work/restore.log" -- --restore
[ "$(cat "$work/status")" = 0 ] || complain "undisturbed --restore: exit $(cat "$work/status"): $(cat "$work/out")"
check_earlier "undisturbed --restore"
upgrade_calls=$(calls_of "$work/upgrade.log")
restore_calls=$(calls_of "$work/restore.log")

cuts=0
for ((k = 1; k <= upgrade_calls; k += stride)); do
  for then in restore rerun; do
    reset_disk "$work/typical"
    cut_env "$k" "$kind"
    tool "${cut_settings[@]}" -- "${upgrade[@]}"
    what="$kind cut before call $k of the upgrade ($(awk -v k="$k" '$1 == k { print $2 " " $3 }' "$work/upgrade.log"))"
    [ "$(cat "$work/status")" = 137 ] || complain "$what: exit $(cat "$work/status"), not cut"
    power_back
    check_either "$what"
    if [ "$then" = rerun ]; then
      tool -- "${upgrade[@]}"
      [ "$(cat "$work/status")" = 0 ] || complain "$what: the re-run: exit $(cat "$work/status"): $(cat "$work/out")"
      what="$what, re-run"
    fi
    tool -- --restore
    check_restored "$what, --restore"
    cuts=$((cuts + 1))
  done
done

reset_disk "$work/typical"
tool -- "${upgrade[@]}"
cut_now "$kind"
power_back
what="$kind cut after the upgrade's exit 0"
snapshot "$tree" | diff "$work/upgraded.snap" - >"$work/diff" ||
  complain "$what: not the upgraded tree: $(head -n 6 "$work/diff")"
tool -- --restore
[ "$(cat "$work/status")" = 0 ] || complain "$what, --restore: exit $(cat "$work/status"): $(cat "$work/out")"
check_earlier "$what, --restore"
cuts=$((cuts + 1))
upgrade_cuts=$cuts

for ((k = 1; k <= restore_calls; k += stride)); do
  reset_disk "$work/typical"
  tool -- "${upgrade[@]}"
  sync -f "$conf"
  cut_env "$k" "$kind"
  tool "${cut_settings[@]}" -- --restore
  what="$kind cut before call $k of --restore ($(awk -v k="$k" '$1 == k { print $2 " " $3 }' "$work/restore.log"))"
  [ "$(cat "$work/status")" = 137 ] || complain "$what: exit $(cat "$work/status"), not cut"
  power_back
  check_either "$what"
  tool -- --restore
  # A cut after the set was dropped leaves nothing to restore, and nothing
  # that needs it.
  check_restored "$what, second --restore"
  cuts=$((cuts + 1))
done

echo "power cuts on $fs ($kind), the set beside the tree: $upgrade_cuts during" \
  "the upgrade of a $(find "$work/typical" -type f | wc -l)-document tree ($upgrade_calls calls," \
  "each followed by --restore or by a re-run and --restore), $((cuts - upgrade_cuts))" \
  "during --restore ($restore_calls calls)"
exit "$faults_fail"
