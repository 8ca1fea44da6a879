#!/usr/bin/env bash
# Installs a build folder into a scratch root (cmake --install, prefix /usr),
# puts the example unit where its comment says, and checks it with
# systemd-analyze verify, offline: with --root it finds the unit's programs
# and the units it refers to inside that root, so no running systemd is
# needed. The root gets the host's own units (sysinit.target and the like,
# from the systemd package) and rm, which the unit runs.
#
#   check-unit.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
root=$(mktemp -d /tmp/sonorel-unit.XXXXXX)
trap 'rm -rf "$root"' EXIT
fail=0
complain() { echo "FAIL: $*"; fail=1; }

DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
example=$root/usr/share/doc/sonorel-upgrade/examples/sonorel-upgrade.service
[ -f "$example" ] || { echo "FAIL: cmake --install put no example unit"; exit 1; }
[ ! -e "$root/usr/lib/systemd" ] || complain "cmake --install put units where systemd loads them"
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
[ "$fail" = 0 ] && echo "sonorel-upgrade.service: OK"
exit $fail
