#!/usr/bin/env bash
# Runs PROGRAM [ARG...] under a data limit of 256 MiB, far below what the
# memory cases' files claim or grow to. A data limit, not an address-space
# one: valgrind and qemu reserve more address space than that before the
# tool starts. AddressSanitizer maps its shadow as data, so a sanitized
# binary runs without the limit; its trail is still checked.
#
#   memory_limit.sh PROGRAM [ARG...]
if ldd "$1" 2>/dev/null | grep -q libasan; then
  exec "$@"
fi
exec prlimit --data=268435456 -- "$@"
