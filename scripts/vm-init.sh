#!/bin/bash
# The emulated ARM machine's first process (/sbin/vm-init in its root image):
# mounts what a running system has, runs the job of the work disk
# (/vm/job.sh), keeps its output and status in /vm/results and powers off.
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
mkdir -p /vm/results
started=$(date +%s)
# On the serial console too, so the host sees the run as it goes.
bash /vm/job.sh </dev/null 2>&1 | tee /vm/results/output.log >/dev/console
status=${PIPESTATUS[0]}
echo "$status" >/vm/results/status
echo "$(($(date +%s) - started))" >/vm/results/seconds
cp /proc/cpuinfo /vm/results/cpuinfo 2>/dev/null
uname -a >/vm/results/uname
sync
umount /vm || mount -o remount,ro /vm
sync
busybox poweroff -f
