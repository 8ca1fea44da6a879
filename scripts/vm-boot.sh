#!/usr/bin/env bash
# Boots the emulated ARM machine that scripts/vm-image.sh made, on one work
# disk, and returns when its job has run and it has powered off. The root
# image is used copy-on-write (the cached one stays as it was); the work
# disk keeps what the job wrote (scripts/vm-results.sh reads it).
#
#   vm-boot.sh DIR WORK_IMAGE
#
# The serial console goes to standard output. Settings:
#   VM_CPUS     guest CPUs (default 2)
#   VM_MEMORY   guest memory in MiB (default 2048; at most 3072, the kernel
#               has no large physical addresses)
#   VM_TIMEOUT  seconds before the machine is stopped (default 3600)
set -euo pipefail
dir=$1 work=$2
cpus=${VM_CPUS:-2} memory=${VM_MEMORY:-2048} limit=${VM_TIMEOUT:-3600}
# -M virt with TCG: no ARM guest gets hardware virtualisation here. The
# kernel's own panic ends qemu too (-no-reboot), so a broken boot cannot hang.
status=0
timeout --foreground -k 10 "$limit" qemu-system-arm -M virt -cpu cortex-a15 \
  -smp "$cpus" -m "$memory" -accel tcg,thread=multi \
  -kernel "$dir/vmlinuz" -initrd "$dir/initrd.img" \
  -append "console=ttyAMA0 panic=-1 loglevel=4" \
  -drive "if=none,id=root,format=raw,snapshot=on,file=$dir/root.img" \
  -device virtio-blk-device,drive=root \
  -drive "if=none,id=work,format=raw,cache=unsafe,file=$work" \
  -device virtio-blk-device,drive=work \
  -nic none \
  -nographic -monitor none -serial stdio -no-reboot </dev/null || status=$?
if [ "$status" = 124 ]; then
  echo "vm-boot: stopped after $limit s" >&2
fi
exit "$status"
