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
. "$here/kept_lib.sh"
faults_enter_sandbox "$@"
kept_layout
disk_setup "$fs"
kind=$(disk_cut_kinds | cut -d' ' -f1)

reset_disk() { disk_reset_etc "$1"; }

calls_of() { # LOG
  wc -l <"$1"
}

bash "$here/make_tree.sh" "$work/typical" 7
kept_reference reset_disk "$work/typical"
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
