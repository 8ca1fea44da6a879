#!/bin/sh
# Run on the new slot once it passed its health check (say by a unit
# after sonorel.service): confirms the slot, then drops the earlier
# configuration the upgrade kept, which from now on would only undo the new
# release's own changes. In that order: until the slot is confirmed, the
# device may still fall back, and the kept set is its way back.
set -u
rauc status mark-good booted || exit 1
status=0
/usr/sbin/sonorel-upgrade --dry-run --drop-kept || status=$?
[ "$status" = 2 ] || exit "$status" # 0: nothing kept
exec /usr/sbin/sonorel-upgrade --drop-kept
