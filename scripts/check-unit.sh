#!/usr/bin/env bash
# Installs a build into a scratch root, puts the example unit where its
# comment says, and checks it with systemd-analyze verify, offline: with
# --root it finds the unit's programs and the units it refers to inside that
# root, so no running systemd is needed. The root gets the host's own units
# (sysinit.target and the like, from the systemd package) and rm, which the
# unit runs. It prints systemd-analyze security's exposure score, which must
# stay at most the sandboxing's.
#
#   check-unit.sh BUILD_DIR         installs with cmake --install (prefix /usr)
#   check-unit.sh BUILD_DIR --deb   installs the build's Debian package (cpack,
#                                   dpkg-deb -x), as a device would have it
set -euo pipefail
build=$(realpath "$1") from=${2:-}
root=$(mktemp -d /tmp/sonorel-unit.XXXXXX)
trap 'rm -rf "$root"' EXIT
fail=0
complain() { echo "FAIL: $*"; fail=1; }
# Exposure (0-100, ten times the score printed) of the example's sandboxing.
threshold=14

if [ "$from" = --deb ]; then
  made=$(cd "$build" && cpack -G DEB -B "$root/.package" 2>&1) ||
    { echo "FAIL: cpack: $made"; exit 1; }
  deb=$(ls "$root"/.package/*.deb)
  dpkg-deb -x "$deb" "$root"
  rm -rf "$root/.package"
  echo "installed: $(basename "$deb")"
else
  DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
fi
example=$root/usr/share/doc/sonorel-upgrade/examples/sonorel-upgrade.service
[ -f "$example" ] || { echo "FAIL: no example unit installed"; exit 1; }
[ ! -e "$root/usr/lib/systemd" ] || complain "units installed where systemd loads them"
# The stamp's folder, which the upgrade procedure writes to before the boot.
state=$root/var/lib/sonorel-upgrade
[ -d "$state" ] && [ ! -L "$state" ] || complain "no folder /var/lib/sonorel-upgrade installed"
[ -z "$(ls -A "$state" 2>/dev/null)" ] || complain "/var/lib/sonorel-upgrade is not empty"
mkdir -p "$root/etc/systemd/system" "$root/usr/lib/systemd" "$root/bin"
cp "$example" "$root/etc/systemd/system/"
cp -a /lib/systemd/system "$root/usr/lib/systemd/"
cp /bin/rm "$root/bin/"
unit=$root/etc/systemd/system/sonorel-upgrade.service

# Documentation=man: is looked up with the host's man, here in the root.
status=0
report=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" "$unit" 2>&1) || status=$?
[ "$status" = 0 ] || complain "systemd-analyze verify exit status $status"
# It exits 0 over what it ignores (unknown keys, values it cannot parse).
[ -z "$report" ] || complain "systemd-analyze verify: $report"

# What the boot run relies on, beyond what verify can tell.
for line in Type=oneshot StandardOutput=journal Before=sonorel.service \
  After=systemd-sysusers.service \
  ConditionPathExists=/var/lib/sonorel-upgrade/pending \
  EnvironmentFile=/var/lib/sonorel-upgrade/pending \
  'ExecStartPost=/bin/rm -f /var/lib/sonorel-upgrade/pending'; do
  grep -qxF -- "$line" "$unit" || complain "no line \"$line\""
done
for line in TimeoutStartSec=10min ProtectHome=yes PrivateTmp=yes \
  PrivateNetwork=yes NoNewPrivileges=yes; do
  grep -qxF -- "$line" "$unit" || complain "no line \"$line\""
done
# What the tool writes must stay writable.
grep -qx ProtectSystem=full "$unit" && complain "ProtectSystem=full makes /etc read-only"
if grep -qx ProtectSystem=strict "$unit"; then
  for path in /etc /run /var/lib/sonorel-upgrade; do
    grep -qE "^ReadWritePaths=(.* )?-?$path( |$)" "$unit" ||
      complain "ProtectSystem=strict without ReadWritePaths= $path"
  done
fi
grep -qE '^(ReadOnlyPaths|InaccessiblePaths)=' "$unit" && complain "paths made read-only or hidden"

# Its last line: "-> Overall exposure level for UNIT: SCORE VERDICT".
status=0
security=$(systemd-analyze security --offline=yes --root="$root" \
  --threshold=$threshold "$unit" 2>&1) || status=$?
echo "$security" | grep 'Overall exposure level' || complain "no exposure score: $security"
[ "$status" = 0 ] || complain "exposure above $((threshold / 10)).$((threshold % 10)) (status $status)"
[ "$fail" = 0 ] && echo "sonorel-upgrade.service: OK"
exit $fail
