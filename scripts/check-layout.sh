#!/usr/bin/env bash
# Fails when an include points up the layers: driver -> conf/streams ->
# util/store -> util/kb. The utility layer knows nothing of the store, util
# nothing of the steps or the driver, and the steps nothing of the driver.
# Every include of util/ names one of its two rooms. Tests may reach any
# layer (a step's test pins the driver's last line).
#
#   check-layout.sh
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
cd "$root"
bad=0
# FOLDER PATTERN WHY
forbid() {
  local hits
  hits=$(grep -rnE --exclude="*_test.cpp" "^#include \"($2)" "$1" || true)
  if [ -n "$hits" ]; then
    printf '%s\n' "$hits"
    echo "  ^ $3"
    bad=1
  fi
}
forbid src/util/kb 'util/store/|conf/|streams/|driver/' "util/kb includes only util/kb"
forbid src/util/store 'conf/|streams/|driver/' "util/store includes only util/"
forbid src/conf 'driver/' "conf does not include the driver"
forbid src/streams 'driver/' "streams do not include the driver"
forbid src/restore 'driver/|conf/|streams/' "the restore includes only util/"
forbid src 'util/[^ks]|util/k[^b]|util/s[^t]|util/[a-z_]+\.hpp' "util/ includes name util/kb/ or util/store/"
[ "$bad" = 0 ] || exit 1
echo "includes point down the layers: driver -> conf/streams/restore -> util/store -> util/kb"
