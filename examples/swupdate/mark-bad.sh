#!/bin/sh
# Run on the new slot when it failed its health check, before the reboot
# that falls back: puts back, with the new release's tool, the configuration
# the upgrade replaced, so that the earlier release boots on the layout it
# reads, then has U-Boot fall back at the next boot: its boot counting runs
# altbootcmd (the earlier slot) once bootcount passes bootlimit (for a
# device: whatever its boot script reads). It falls back even when nothing could be
# restored; the lines say why, and the status is 1.
set -u
restored=0
status=0
lines=$(/usr/sbin/sonorel-upgrade --dry-run --restore) || status=$?
printf '%s\n' "$lines"
if [ "$status" = 2 ]; then
  /usr/sbin/sonorel-upgrade --restore || restored=1
elif [ "$status" != 0 ]; then
  # Nothing kept is no failure: the upgrade changed nothing here.
  case $lines in "<3> Nothing to restore: "*) ;; *) restored=1 ;; esac
fi
fw_setenv bootcount "$(fw_printenv -n bootlimit)" || exit 1
exit "$restored"
