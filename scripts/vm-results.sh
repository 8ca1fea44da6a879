#!/usr/bin/env bash
# Copies what the emulated ARM machine's job left in /vm/results (the
# folder results/ of the work disk) out of the disk image with debugfs,
# which reads the file system without mounting it.
#
#   vm-results.sh WORK_IMAGE OUT_DIR
set -euo pipefail
work=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
debugfs -R "rdump /results $out" "$work" 2>"$out.debugfs" || { cat "$out.debugfs" >&2; exit 1; }
rm -f "$out.debugfs"
[ -d "$out/results" ] || { echo "vm-results: no results/ on $work" >&2; exit 1; }
