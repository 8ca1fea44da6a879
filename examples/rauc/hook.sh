#!/bin/sh
# The bundle's hook: once RAUC has written the new root file system and
# mounted it (slot-post-install), runs the NEW release's sonorel-upgrade
# from that slot, through the slot's own dynamic loader and libraries, and
# logs the dry run's lines before the real run. Exit status 1 fails the
# installation, and RAUC does not switch to the slot.
#
# Change for the device:
#   UPGRADE     slot: the slot has its own /etc (system-per-slot-etc.conf):
#               the running configuration is copied into it and upgraded
#               there, under --root; boot: /etc is shared on the data
#               partition (system.conf): the upgrade is only checked here
#               and runs at the slot's first boot (sonorel-upgrade.service)
#   STAMP       with UPGRADE=boot, where the stamp that asks the unit for a
#               run goes: slot (the new slot's /var/lib, a writable root
#               file system) or data (/var/lib on the data partition, for a
#               read-only root file system)
#   OLD_PREFIX  where the release before the previous layout kept its
#   NEW_PREFIX  configuration, and where the current one does (the guard)
UPGRADE=slot
STAMP=slot
OLD_PREFIX=/opt/sonorel-legacy
NEW_PREFIX=

set -u
[ "$1" = slot-post-install ] && [ "$RAUC_SLOT_CLASS" = rootfs ] || exit 0
slot=$RAUC_SLOT_MOUNT_POINT

# The slot's loader runs the slot's binary on the slot's libraries: the
# new release's, whatever the running one has.
loader=
for found in "$slot"/lib/ld-linux*.so.* "$slot"/lib64/ld-linux*.so.*; do
  [ -e "$found" ] && loader=$found && break
done
[ -n "$loader" ] || { echo "<3> No dynamic loader in $slot"; exit 1; }
libraries=$slot/lib:$slot/usr/lib
for folder in "$slot"/lib/*-linux-gnu* "$slot"/usr/lib/*-linux-gnu*; do
  [ -d "$folder" ] && libraries=$libraries:$folder
done
tool() { "$loader" --library-path "$libraries" "$slot/usr/sbin/sonorel-upgrade" "$@"; }

# RUN ARG...: the dry run, its lines logged; then, unless it would fail,
# the real run.
run() {
  status=0
  tool --dry-run "$@" || status=$?
  [ "$status" != 1 ] || return 1
  tool "$@"
}

case $UPGRADE in
slot)
  rm -rf "$slot/etc/sonorel" "$slot/etc/sonorel.earlier"
  cp -a /etc/sonorel "$slot/etc/" || exit 1
  run --root "$slot" "$OLD_PREFIX" "$NEW_PREFIX" || exit 1 ;;
boot)
  status=0
  tool --dry-run "$OLD_PREFIX" "$NEW_PREFIX" || status=$?
  [ "$status" != 1 ] || exit 1
  stamp=/var/lib/sonorel-upgrade/pending
  [ "$STAMP" = data ] || stamp=$slot$stamp
  mkdir -p "${stamp%/*}" &&
    printf 'OLD_PREFIX=%s\nNEW_PREFIX=%s\n' "$OLD_PREFIX" "$NEW_PREFIX" >"$stamp" &&
    sync -f "$stamp" || exit 1 ;;
*)
  echo "<3> Unknown UPGRADE=$UPGRADE in the hook"; exit 1 ;;
esac
