#!/usr/bin/env bash
# Runs a job on the emulated ARM machine: puts the given folders of the build
# machine (each at its own path there) and the job on a fresh work disk,
# boots the machine of IMAGE_DIR (scripts/vm-image.sh) on it and copies what
# the job left in /vm/results to OUT_DIR/. Exits with the job's status.
#
#   vm-run.sh IMAGE_DIR OUT_DIR JOB [FOLDER...]
#
# JOB is a bash script; it runs as root with the FOLDERs at their paths and
# writes its findings to /vm/results (its output goes there as output.log
# and to the console, its status as status). VM_CPUS, VM_MEMORY and
# VM_TIMEOUT go to scripts/vm-boot.sh; VM_EXCLUDE lists folders (absolute
# paths) inside them to leave out, such as other build folders.
set -euo pipefail
here=$(realpath "$(dirname "$0")")
images=$1 out=$2 job=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/sonorel-vm.XXXXXX")
trap 'rm -rf "$work"' EXIT

stage=$work/stage
mkdir -p "$stage/tree"
cp "$job" "$stage/job.sh"
: >"$stage/paths"
for folder in "$@"; do
  folder=$(realpath "$folder")
  excludes=(--anchored --exclude=./.git)
  for left_out in ${VM_EXCLUDE:-}; do
    case $left_out in "$folder"/*) excludes+=("--exclude=./${left_out#"$folder"/}") ;; esac
  done
  mkdir -p "$stage/tree$folder"
  tar -C "$folder" "${excludes[@]}" -cf - . | tar -C "$stage/tree$folder" -xf -
  echo "$folder" >>"$stage/paths"
done
sort -o "$stage/paths" "$stage/paths"
size=$(( $(du -sm "$stage" | cut -f1) + 512 ))
mkfs.ext4 -q -L vmwork -d "$stage" "$work/work.img" "${size}M"
rm -rf "$stage"

status=0
bash "$here/vm-boot.sh" "$images" "$work/work.img" || status=$?
bash "$here/vm-results.sh" "$work/work.img" "$work/out"
rm -rf "$out"
mkdir -p "$(dirname "$out")"
mv "$work/out/results" "$out"
[ "$status" = 0 ] || { echo "vm-run: the machine ended with status $status" >&2; exit "$status"; }
[ -f "$out/status" ] || { echo "vm-run: the job left no status" >&2; exit 1; }
exit "$(cat "$out/status")"
