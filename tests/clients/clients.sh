#!/usr/bin/env bash
# The hooks of examples/rauc and examples/swupdate, run by the real update
# clients: a slot image holding BINARY (the new release's tool, its
# libraries and loader) is installed into the other slot of two loop
# devices, the slot is "booted" (its /etc and its tool in this mount
# namespace), and marked good or bad with the shipped hooks.
#
#   clients.sh BINARY CASE
#
#   rauc-other-slot-good      rauc install (its service on a private bus);
#   rauc-other-slot-bad       the hook upgrades the slot's own /etc under
#                             --root; the booted slot marked good (the set
#                             dropped) or bad (--restore, the earlier
#                             configuration back byte for byte)
#   swupdate-first-boot-good  swupdate -i; the postinstall script checks the
#   swupdate-first-boot-bad   shared /etc and leaves the stamp in the slot;
#                             the unit's run at the first boot; then marked
#                             good or bad the same way
#   rauc-planted-no-root      the rauc hook with --root taken out: the checks
#                             must catch it (exit 0 when they do)
#
# The running slot's /etc is the sandbox's overlay (scripts/sandbox.sh), so
# the host's /etc is never touched. Needs root and two loop devices; takes
# the machine's loop lock (tests/faults/machine-lock.sh, in CMake).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
source_root=$(realpath "$here/../..")
. "$source_root/tests/faults/lib.sh"

if [ -z "${FAULTS_WORK:-}" ]; then
  sandbox_need_root
  for tool in rauc swupdate dbus-daemon mksquashfs openssl losetup mkfs.ext4 cpio; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool (scripts/install-deps.sh)"; exit 77; }
  done
fi
faults_enter_sandbox "$@"
binary=$(realpath "$1") case=$2
# Each complaint kept as well, so that the planted case can name what caught it.
complain() { echo "FAIL: $*" | tee -a "$work/complaints"; faults_fail=1; }
client=${case%%-*}
planted=no
case $case in
  rauc-other-slot-good | rauc-other-slot-bad | rauc-planted-no-root) flow=other-slot ;;
  swupdate-first-boot-good | swupdate-first-boot-bad) flow=first-boot ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
[ "$case" != rauc-planted-no-root ] || planted=yes
ending=${case##*-}
# The booted slot's /etc has no /etc/alternatives, where awk is found.
awk_program=$(readlink -f "$(command -v awk)")
awk() { "$awk_program" "$@"; }
release=$("$binary" --version | sed -n 's/^sonorel-upgrade //p')
old_prefix=/opt/sonorel-legacy
slot_uid=$((sonorel_uid + 1)) # the slot's own account, told from the running one's

# The earlier configuration of the running slot, with modes and owners an
# upgrade changes, so that a restore has something to give back.
earlier_configuration() {
  cp -a "$source_root/examples/earlier-layout/sonorel" /etc/
  chown -R root:root /etc/sonorel
  chmod 0644 /etc/sonorel/conf.json
  chown "$sonorel_uid:$sonorel_uid" /etc/sonorel/netsend/a.json
  chmod 0640 /etc/sonorel/netsend/a.json
  chmod 0600 /etc/sonorel/netsend/b.json
  chown "$sonorel_uid:0" /etc/sonorel/netrecv/sources.json
  chmod 0664 /etc/sonorel/netrecv/sources.json
  snapshot /etc/sonorel >"$work/earlier.snap"
  mkdir "$work/earlier" && cp -a /etc/sonorel "$work/earlier/"
}

# The new release's root file system: the tool, what the loader needs to
# run it, the slot's own accounts.
slot_tree() {
  local tree=$work/tree lib
  mkdir -p "$tree/usr/sbin" "$tree/etc" "$tree/var/lib/sonorel-upgrade"
  cp "$binary" "$tree/usr/sbin/sonorel-upgrade"
  for lib in $(ldd "$binary" | awk '$2 == "=>" { print $3 } $2 != "=>" && $1 ~ /^\// { print $1 }'); do
    mkdir -p "$tree${lib%/*}"
    cp -L "$lib" "$tree$lib"
  done
  printf 'root:x:0:0::/root:/bin/sh\nsonorel:x:%s:%s::/nonexistent:/usr/sbin/nologin\n' \
    "$slot_uid" "$slot_uid" >"$tree/etc/passwd"
  printf 'root:x:0:\nsonorel:x:%s:\n' "$slot_uid" >"$tree/etc/group"
  mkfs.ext4 -q -d "$tree" "$work/rootfs.ext4" 64M
}

# Two slots: A, running (its content is no matter here), and B, empty.
slots() {
  truncate -s 64M "$work/a.img" "$work/b.img"
  mkfs.ext4 -q "$work/a.img"
  slot_a=$(losetup -f --show "$work/a.img") || { echo "skipped: no loop device"; exit 77; }
  slot_b=$(losetup -f --show "$work/b.img") || { losetup -d "$slot_a"; echo "skipped: no loop device"; exit 77; }
  trap 'stop_rauc; umount -R "$work/b" 2>/dev/null || true; losetup -d "$slot_a" "$slot_b"' EXIT
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -days 2 -subj "/CN=sonorel test" 2>/dev/null
}

# --- RAUC: the service on a private system bus, a custom bootloader backend
# that keeps its state in files.
rauc_pids=()
stop_rauc() {
  local pid
  for pid in "${rauc_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rauc_pids=()
}
bootloader_backend() {
  mkdir -p "$work/boot"
  cat >"$work/bootloader.sh" <<EOF
#!/bin/sh
state=$work/boot
echo "\$*" >>"\$state/calls"
case \$1 in
  get-primary) cat "\$state/primary" 2>/dev/null || echo A ;;
  set-primary) echo "\$2" >"\$state/primary" ;;
  get-state) cat "\$state/state.\$2" 2>/dev/null || echo good ;;
  set-state) echo "\$3" >"\$state/state.\$2" ;;
  *) exit 1 ;;
esac
EOF
  chmod +x "$work/bootloader.sh"
}
# BOOTED: starts the bus once and the service as if booted from BOOTED.
start_rauc() {
  if [ ! -S "$work/bus" ]; then
    cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/> <allow own="*"/>
    <allow send_destination="*"/> <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
    dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile 2>>"$work/bus.log" &
    rauc_pids+=($!)
  fi
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus
  rauc service --conf="$work/system.conf" --override-boot-slot="$1" >>"$work/client.log" 2>&1 &
  rauc_pids+=($!)
  local _
  for _ in $(seq 50); do
    rauc status >/dev/null 2>&1 && return
    sleep 0.2
  done
  echo "rauc service did not come up:"; cat "$work/client.log"; exit 1
}
install_rauc() {
  local conf=system-per-slot-etc.conf bundle=$work/bundle
  [ "$flow" = other-slot ] || conf=system.conf
  sed -e 's/^bootloader=.*/bootloader=custom/' \
    -e "s|^data-directory=.*|data-directory=$work/rauc-data\nmountprefix=$work/mnt|" \
    -e "s|^path=.*|path=$work/cert.pem|" \
    -e "s|/dev/mmcblk0p2|$slot_a|" -e "s|/dev/mmcblk0p3|$slot_b|" \
    "$source_root/examples/rauc/$conf" >"$work/system.conf"
  printf '\n[handlers]\nbootloader-custom-backend=%s\n' "$work/bootloader.sh" >>"$work/system.conf"
  mkdir -p "$bundle" "$work/mnt" "$work/rauc-data"
  sed "s/@VERSION@/$release/" "$source_root/examples/rauc/manifest.raucm" >"$bundle/manifest.raucm"
  cp "$work/rootfs.ext4" "$bundle/"
  cp "$source_root/examples/rauc/hook.sh" "$bundle/"
  sed -i "s|^OLD_PREFIX=.*|OLD_PREFIX=$old_prefix|" "$bundle/hook.sh"
  [ "$flow" = other-slot ] || sed -i 's/^UPGRADE=.*/UPGRADE=boot/' "$bundle/hook.sh"
  if [ "$planted" = yes ]; then
    sed -i 's/run --root "$slot" /run /' "$bundle/hook.sh"
    ! grep -q -- 'run --root' "$bundle/hook.sh" || { echo "the planted fault was not planted"; exit 1; }
  fi
  rauc bundle --cert "$work/cert.pem" --key "$work/key.pem" "$bundle" "$work/release.raucb" \
    >>"$work/client.log" 2>&1
  bootloader_backend
  start_rauc A
  rauc install "$work/release.raucb" >>"$work/client.log" 2>&1 || complain "rauc install failed"
  [ "$(cat "$work/boot/primary" 2>/dev/null)" = B ] || complain "rauc did not make B the primary slot"
}

# --- SWUpdate: a signed image written raw into B, then its postinstall.
install_swupdate() {
  local image=$work/image
  mkdir -p "$image"
  cp "$work/rootfs.ext4" "$image/"
  sed -e "s|^SLOT=.*|SLOT=$slot_b|" -e "s|^OLD_PREFIX=.*|OLD_PREFIX=$old_prefix|" \
    "$source_root/examples/swupdate/postinstall.sh" >"$image/postinstall.sh"
  [ "$flow" = first-boot ] || sed -i 's/^UPGRADE=.*/UPGRADE=slot/' "$image/postinstall.sh"
  sed -e "s|/dev/mmcblk0p3|$slot_b|" -e "s/@VERSION@/$release/" \
    -e "s/@ROOTFS_SHA256@/$(sha256sum <"$image/rootfs.ext4" | cut -d' ' -f1)/" \
    -e "s/@POSTINSTALL_SHA256@/$(sha256sum <"$image/postinstall.sh" | cut -d' ' -f1)/" \
    "$source_root/examples/swupdate/sw-description" >"$image/sw-description"
  openssl cms -sign -in "$image/sw-description" -out "$image/sw-description.sig" \
    -signer "$work/cert.pem" -inkey "$work/key.pem" -outform DER -nosmimecap -binary
  (cd "$image" && printf '%s\n' sw-description sw-description.sig rootfs.ext4 postinstall.sh |
    cpio -o -H crc 2>/dev/null) >"$work/release.swu"
  swupdate -i "$work/release.swu" -k "$work/cert.pem" -H sonorel-device:1.0 -v \
    >>"$work/client.log" 2>&1 || complain "swupdate -i failed"
}

# What the tool itself makes of the earlier configuration under a root with
# ACCOUNT's id: the expected upgraded tree and kept set.
reference() {
  local uid=$1 ref=$work/reference
  rm -rf "$ref" && mkdir -p "$ref/etc"
  cp -a "$work/earlier/sonorel" "$ref/etc/"
  printf 'root:x:0:0::/root:/bin/sh\nsonorel:x:%s:%s::/:/bin/false\n' "$uid" "$uid" >"$ref/etc/passwd"
  printf 'root:x:0:\nsonorel:x:%s:\n' "$uid" >"$ref/etc/group"
  "$binary" --root "$ref" "$old_prefix" "" || complain "the reference upgrade failed"
  snapshot "$ref/etc/sonorel" >"$work/upgraded.snap"
  snapshot "$ref/etc/sonorel.earlier" >"$work/kept.snap"
  cmp -s "$work/upgraded.snap" "$work/earlier.snap" && complain "the reference changed nothing"
  true
}
# LABEL FOLDER SNAPSHOT: FOLDER holds what SNAPSHOT says, bytes, modes, owners.
same_tree() {
  snapshot "$2" | diff -u "$3" - >"$work/diff" ||
    { complain "$1: $2 differs from ${3##*/}"; cat "$work/diff"; }
}

# Installs, and checks what the installation left, before any boot.
install_release() {
  earlier_configuration
  slot_tree
  slots
  "install_$client"
  mkdir -p "$work/b"
  mount -o ro "$slot_b" "$work/b"
  same_tree "the running slot's configuration, after the installation" /etc/sonorel "$work/earlier.snap"
  # rauc logs a hook's lines as they are, swupdate after its own prefix.
  grep -Eq '(^|\] : )<6> Would store /' "$work/client.log" || complain "the dry run's lines were not logged"
  if [ "$flow" = other-slot ]; then
    reference "$slot_uid"
    same_tree "the new slot's configuration" "$work/b/etc/sonorel" "$work/upgraded.snap"
    same_tree "the new slot's kept set" "$work/b/etc/sonorel.earlier" "$work/kept.snap"
  else
    reference "$sonorel_uid"
    printf 'OLD_PREFIX=%s\nNEW_PREFIX=\n' "$old_prefix" |
      diff -u - "$work/b/var/lib/sonorel-upgrade/pending" || complain "the stamp in the new slot"
  fi
  umount "$work/b"
}

# Boots B: its /etc (other slot) or the shared one, its tool in /usr/sbin,
# a fresh /run; the first boot runs what sonorel-upgrade.service runs.
boot() {
  stop_rauc
  mount "$slot_b" "$work/b"
  [ "$flow" = first-boot ] || mount --bind "$work/b/etc" /etc
  mount -t overlay overlay -o "lowerdir=$work/b/usr/sbin:/usr/sbin" /usr/sbin
  mount -t tmpfs -o mode=0755,size=16m tmpfs /run
  local stamp=$work/b/var/lib/sonorel-upgrade/pending status=0
  if [ -f "$stamp" ]; then
    # EnvironmentFile=, ExecStart=, and ExecStartPost= after exit 0.
    (set -a && . "$stamp" && exec /usr/sbin/sonorel-upgrade "$OLD_PREFIX" "$NEW_PREFIX") >"$work/unit.out" || status=$?
    [ "$status" = 0 ] && rm -f "$stamp"
    [ "$status" = 0 ] && [ ! -s "$work/unit.out" ] ||
      { complain "the first boot's run: status $status"; cat "$work/unit.out"; }
  fi
  [ "$flow" = other-slot ] || [ ! -f "$stamp" ] || complain "a stamp in the slot upgraded under --root"
  same_tree "the booted slot's configuration" /etc/sonorel "$work/upgraded.snap"
  same_tree "the booted slot's kept set" /etc/sonorel.earlier "$work/kept.snap"
  [ "$client" != rauc ] || start_rauc B
  # The client's bootloader commands, recorded (SWUpdate's hooks set U-Boot's).
  mkdir -p "$work/bin"
  printf '#!/bin/sh\necho "$0 $*" >>%q\n[ "$1" != -n ] || echo 3\n' "$work/fw.calls" >"$work/bin/fw_setenv"
  chmod +x "$work/bin/fw_setenv"
  ln -sf fw_setenv "$work/bin/fw_printenv"
}

# What --drop-kept answers on the booted slot, before the hook runs it.
drop_kept_answers() {
  local args status lines expected_status expected_lines
  while IFS='|' read -r args expected_status expected_lines; do
    status=0
    # shellcheck disable=SC2086 # the row's words
    lines=$(/usr/sbin/sonorel-upgrade $args) || status=$?
    [ "$status $lines" = "$expected_status $expected_lines" ] ||
      complain "sonorel-upgrade $args: $status {$lines}, expected $expected_status {$expected_lines}"
    [ -d /etc/sonorel.earlier ] || complain "sonorel-upgrade $args removed the set"
  done <<'EOF'
--dry-run --drop-kept|2|<6> Would remove /etc/sonorel.earlier
--drop-kept /opt/x|1|<3> --drop-kept takes no prefix: /opt/x (see sonorel-upgrade --help)
--drop-kept --restore|1|<3> --drop-kept cannot go with --restore (see sonorel-upgrade --help)
EOF
}

mark_good() {
  drop_kept_answers
  PATH=$work/bin:$PATH sh "$source_root/examples/$client/mark-good.sh" >"$work/mark.out" 2>&1 ||
    { complain "mark-good.sh failed"; cat "$work/mark.out"; }
  # The tool's lines (the client says its own, without a priority).
  echo "<6> Would remove /etc/sonorel.earlier" | diff -u - <(grep '^<' "$work/mark.out") ||
    complain "mark-good.sh's lines"
  [ ! -e /etc/sonorel.earlier ] && [ ! -e /etc/.sonorel.earlier.dropped ] ||
    complain "the kept set is still there after mark good"
  same_tree "the configuration after mark good" /etc/sonorel "$work/upgraded.snap"
  case $client in
    rauc) [ "$(cat "$work/boot/state.B" 2>/dev/null)" = good ] || complain "rauc did not mark B good" ;;
    swupdate) grep -qx '.*/fw_setenv upgrade_available 0' "$work/fw.calls" || complain "U-Boot not told B is good" ;;
  esac
  # Marked good again: nothing kept, nothing to say.
  PATH=$work/bin:$PATH sh "$source_root/examples/$client/mark-good.sh" >"$work/mark.out" 2>&1 ||
    complain "mark-good.sh failed the second time"
  ! grep '^<' "$work/mark.out" || complain "mark-good.sh's tool said something the second time"
}

mark_bad() {
  PATH=$work/bin:$PATH sh "$source_root/examples/$client/mark-bad.sh" >"$work/mark.out" 2>&1 ||
    { complain "mark-bad.sh failed"; cat "$work/mark.out"; }
  grep -qx '<6> Would remove /etc/sonorel.earlier' "$work/mark.out" || complain "mark-bad.sh's dry run was not logged"
  grep -qx '<5> Restored [0-9]* documents of /etc/sonorel as they were before the upgrade by release .*' \
    "$work/mark.out" || { complain "mark-bad.sh did not restore"; cat "$work/mark.out"; }
  same_tree "the booted slot's configuration after mark bad" /etc/sonorel "$work/earlier.snap"
  [ ! -e /etc/sonorel.earlier ] || complain "the kept set is still there after the restore"
  case $client in
    rauc) [ "$(cat "$work/boot/state.B" 2>/dev/null)" = bad ] || complain "rauc did not mark B bad" ;;
    swupdate) grep -qx '.*/fw_setenv bootcount 3' "$work/fw.calls" || complain "U-Boot not told to fall back" ;;
  esac
}

# Back on A after mark bad: the configuration it reads is the earlier one.
shut_down() {
  stop_rauc
  umount /run /usr/sbin
  [ "$flow" = first-boot ] || umount /etc
  umount "$work/b"
  [ "$ending" = good ] ||
    same_tree "the running slot's configuration after the fallback" /etc/sonorel "$work/earlier.snap"
}

install_release
if [ "$planted" = yes ]; then
  if grep -q "^FAIL: the running slot's configuration, after the installation" "$work/complaints" 2>/dev/null; then
    echo "caught: the hook without --root upgraded the running slot's configuration (the FAIL lines above)"
    exit 0
  fi
  echo "FAIL: the hook without --root went unnoticed"
  exit 1
fi
[ "$faults_fail" = 0 ] || { echo "== the client's log:"; cat "$work/client.log"; exit 1; }
boot
if [ "$ending" = good ]; then mark_good; else mark_bad; fi
shut_down
[ "$faults_fail" = 0 ] || { echo "== the client's log:"; cat "$work/client.log"; }
exit "$faults_fail"
