#!/bin/sh
# Run on the new slot once it passed its health check: confirms the slot
# to U-Boot (no more boot counting), then drops the earlier configuration
# the upgrade kept. In that order: until the slot is confirmed the device
# may still fall back, and the kept set is its way back.
set -u
fw_setenv upgrade_available 0 || exit 1
status=0
/usr/sbin/sonorel-upgrade --dry-run --drop-kept || status=$?
[ "$status" = 2 ] || exit "$status" # 0: nothing kept
exec /usr/sbin/sonorel-upgrade --drop-kept
