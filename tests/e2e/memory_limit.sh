#!/usr/bin/env bash
# Runs PROGRAM [ARG...] under a data limit of 256 MiB, far below what the
# memory cases' files claim or grow to. A data limit, not an address-space
# one: valgrind and qemu reserve more address space than that before the
# tool starts. A program that cannot even start under it (AddressSanitizer
# maps its shadow as data) runs without the limit; its trail is still
# checked.
#
#   memory_limit.sh PROGRAM [ARG...]
limit=(prlimit --data=268435456 --)
{ "${limit[@]}" "$1" --version >/dev/null; } 2>/dev/null || limit=()
exec "${limit[@]}" "$@"
