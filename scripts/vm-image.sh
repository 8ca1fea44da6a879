#!/usr/bin/env bash
# Makes the emulated ARM machine's disk and boot files from Debian 12's
# armhf packages (run as root): the armmp kernel, an initramfs of
# busybox-static and the modules that mount the disk, and a root image of an
# armhf userland unpacked without running maintainer scripts, so no armhf
# program runs on the build machine and no loop device is needed here.
#
#   vm-image.sh DIR
#   vm-image.sh --recipe      prints the recipe's hash (for a folder name)
#
# Leaves DIR/vmlinuz, DIR/initrd.img and DIR/root.img, and reuses them while
# the recipe (this script, the package and module lists, the apt sources) is
# unchanged. They are made beside DIR and moved into place when complete, so
# that machines booting from a DIR of the same recipe never see a half-made
# one. The lists grow with
#   VM_PACKAGES  more armhf packages for the userland (space-separated)
#   VM_MODULES   more kernel modules the initramfs loads at boot
# (every module of the kernel is in the root image either way). Nothing
# answers the kernel's own requests for a module at run time (depmod has
# not run): name the crypto modules a file system asks for, e.g.
#   VM_MODULES="crc32_generic f2fs zstd deflate nandsim ubi ubifs"
#   VM_PACKAGES="f2fs-tools mtd-utils"
# gives f2fs, and UBIFS on a simulated NAND.
set -euo pipefail
here=$(realpath "$(dirname "$0")")
dir=$1

# What the test suite runs in the guest: ctest, the shell tools of the
# scripts, e2fsprogs and loop devices for the power cuts, clang-format for
# lint.format, binutils and hardening-check for the device artifact's checks,
# Debian's Jansson which the artifact must refuse; the flash file systems'
# tools and modprobe for the power cuts on f2fs and UBIFS (flash_packages).
flash_packages="kmod f2fs-tools mtd-utils"
packages="linux-image-armmp busybox-static base-passwd bash coreutils util-linux mount
  dash e2fsprogs diffutils findutils grep sed mawk libc-bin cmake clang-format-14
  libjansson4 libstdc++6 binutils devscripts $flash_packages ${VM_PACKAGES:-}"
# Enough to mount the disks, the sandbox's overlay and the power cut's loop
# device; their dependencies come along (ext4 asks for crc32c only at mount
# time, so it is named). The flash file systems and the NAND simulator are
# loaded at boot as well: with their dependencies in place, a test reloads
# nandsim with its own geometry by insmod, and no depmod has to run. f2fs
# asks for crc32 and UBIFS for its compressors only when they start.
flash_modules="crc32_generic deflate zstd f2fs ubifs nandsim"
modules="virtio_mmio virtio_blk crc32c_generic ext4 loop overlay $flash_modules ${VM_MODULES:-}"
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list

recipe=$( {
  cat "$0" "$here/vm-init.sh"
  echo $packages
  echo $modules
  cat "$sources"
} | sha256sum | cut -d' ' -f1)
[ "$dir" != --recipe ] || { echo "$recipe"; exit 0; }
made() {
  [ -f "$1/recipe" ] && [ "$(cat "$1/recipe")" = "$recipe" ] &&
    [ -f "$1/vmlinuz" ] && [ -f "$1/initrd.img" ] && [ -f "$1/root.img" ]
}
if made "$dir"; then
  echo "vm-image: reusing $dir (unchanged recipe)"
  exit 0
fi
mkdir -p "$(dirname "$dir")"
final=$(realpath -m "$dir")
dir=$(mktemp -d "$final.new.XXXXXX")
trap 'rm -rf "$dir"' EXIT

rootfs=$dir/rootfs
mmdebstrap --variant=extract --architectures=armhf \
  --include="$(echo $packages | tr ' ' ',')" \
  bookworm "$rootfs" "$sources"

# No maintainer script made the accounts: Debian's own, as base-passwd's
# would have (the tests add theirs).
cp "$rootfs/usr/share/base-passwd/passwd.master" "$rootfs/etc/passwd"
cp "$rootfs/usr/share/base-passwd/group.master" "$rootfs/etc/group"
echo sonorel-vm >"$rootfs/etc/hostname"
: >"$rootfs/etc/fstab"
# Nor the alternatives and the links to the default shell.
ln -sf mawk "$rootfs/usr/bin/awk"
[ -e "$rootfs/bin/sh" ] || ln -s dash "$rootfs/bin/sh"
install -m 0755 "$here/vm-init.sh" "$rootfs/sbin/vm-init"

kernels=("$rootfs"/boot/vmlinuz-*)
[ "${#kernels[@]}" = 1 ] || { echo "vm-image: expected one kernel, found ${kernels[*]}" >&2; exit 1; }
version=${kernels[0]##*/vmlinuz-}
cp "${kernels[0]}" "$dir/vmlinuz"
moddir=$rootfs/lib/modules/$version

# The modules with their dependencies, each after what it needs, from the
# "depends=" of each module's .modinfo (depmod has not run).
declare -A path_of=() loaded=()
while IFS= read -r -d '' file; do
  name=${file##*/}
  name=${name%.ko}
  path_of[${name//-/_}]=${file#"$moddir/"}
done < <(find "$moddir" -name '*.ko' -print0)
order=()
add_module() {
  local name=${1//-/_} dep
  [ -n "${loaded[$name]:-}" ] && return
  [ -n "${path_of[$name]:-}" ] || { echo "vm-image: no module $name in $version" >&2; exit 1; }
  loaded[$name]=1
  for dep in $(tr '\0' '\n' <"$moddir/${path_of[$name]}" | sed -n 's/^depends=//p' | head -1 | tr ',' ' '); do
    add_module "$dep"
  done
  order+=("${path_of[$name]}")
}
for module in $modules; do add_module "$module"; done

initramfs=$dir/initramfs
mkdir -p "$initramfs"/{bin,dev,proc,sys,newroot,modules}
cp "$rootfs/bin/busybox" "$initramfs/bin/busybox"
for module in "${order[@]}"; do
  cp "$moddir/$module" "$initramfs/modules/"
  echo "${module##*/}" >>"$initramfs/modules/order"
done
cat >"$initramfs/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /modules/order); do
  insmod "/modules/$module" || echo "init: insmod $module failed"
done
# The disks by label: the order of virtio-mmio devices is not the order given.
for try in 1 2 3 4 5 6 7 8 9 10; do
  root=$(findfs LABEL=vmroot 2>/dev/null) && work=$(findfs LABEL=vmwork 2>/dev/null) && break
  sleep 0.5
done
mount -t ext4 "$root" /newroot || { echo "init: no root disk"; poweroff -f; }
mkdir -p /newroot/vm
mount -t ext4 "$work" /newroot/vm || { echo "init: no work disk"; poweroff -f; }
mount --move /dev /newroot/dev
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
exec switch_root /newroot /sbin/vm-init
EOF
chmod 0755 "$initramfs/init"
(cd "$initramfs" && find . | cpio --quiet -o -H newc) | gzip -1 >"$dir/initrd.img"

# Room for what the tests write outside their tmpfs (logs, /var/tmp).
size=$(( $(du -sm "$rootfs" | cut -f1) + 512 ))
rm -f "$dir/root.img"
mkfs.ext4 -q -L vmroot -d "$rootfs" "$dir/root.img" "${size}M"
rm -rf "$rootfs" "$initramfs"
echo "$recipe" >"$dir/recipe"
chmod 0755 "$dir"
# Another run of the same recipe may have finished first: its files stay.
if ! made "$final"; then
  rm -rf "$final"
  mv -T "$dir" "$final" 2>/dev/null || made "$final"
fi
echo "vm-image: kernel $version, modules at boot: ${order[*]##*/}"
