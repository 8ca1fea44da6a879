#!/bin/bash
# The emulated ARM machine's first process (/sbin/vm-init in its root image):
# mounts what a running system has and the folders of the work disk, runs
# its job (/vm/job.sh), keeps its output and status in /vm/results and
# powers off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LC_ALL=C.UTF-8 TERM=dumb
mkdir -p /dev/pts /dev/shm /tmp /run /var/tmp /root
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs tmpfs /run
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin
ln -sf /proc/self/fd/1 /dev/stdout
ln -sf /proc/self/fd/2 /dev/stderr
cat /etc/hostname >/proc/sys/kernel/hostname
# The host's folders that the work disk carries (under tree/), each at its
# own path, so that absolute paths of a build folder hold here too.
while IFS= read -r path; do
  mkdir -p "$path"
  mount --bind "/vm/tree$path" "$path"
done </vm/paths
mkdir -p /vm/results /run/lock
# The kernel's messages (the file systems' errors under the power cuts) go to
# a file of the results; the console keeps only a panic's.
dmesg --console-level emerg
dmesg --follow >/vm/results/kernel.log 2>&1 &
kernel_log=$!
started=$(date +%s)
# On the serial console too, so the host sees the run as it goes.
bash /vm/job.sh </dev/null 2>&1 | tee /vm/results/output.log >/dev/console
status=${PIPESTATUS[0]}
kill "$kernel_log"
wait "$kernel_log" 2>/dev/null
echo "$status" >/vm/results/status
echo "$(($(date +%s) - started))" >/vm/results/seconds
cp /proc/cpuinfo /vm/results/cpuinfo 2>/dev/null
uname -a >/vm/results/uname
sync
# Read-only through every bind of it as well: nothing is left to write back.
mount -o remount,ro /vm
busybox poweroff -f
