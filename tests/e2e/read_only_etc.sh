#!/usr/bin/env bash
# Runs COMMAND with /etc and every mount below it read-only, in a mount
# namespace of its own (inside the sandbox), so that any write of a run meant
# to write nothing fails it. /run stays writable: the lock file is the one
# file a dry run may write.
#
#   read_only_etc.sh COMMAND [ARG...]
set -euo pipefail
if [ "${READ_ONLY_ETC_INSIDE:-}" != 1 ]; then
  READ_ONLY_ETC_INSIDE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
unset READ_ONLY_ETC_INSIDE
mountpoint -q /etc || mount --bind /etc /etc
findmnt -rn -o TARGET -R /etc | while read -r target; do
  mount -o remount,bind,ro "$(printf '%b' "$target")"
done
# A writable /etc here would let every dry run pass unseen.
if touch /etc/.read-only-probe 2>/dev/null; then
  rm -f /etc/.read-only-probe
  echo "read_only_etc.sh: /etc is still writable" >&2
  exit 125
fi
exec "$@"
