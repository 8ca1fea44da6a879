#!/bin/sh
# Runs a 32-bit ARM program with qemu-arm's leading -E NAME=VALUE options:
# directly on an ARM machine, under qemu-arm (with the multiarch armhf
# runtime under /) anywhere else.
#
#   armhf-run.sh [-E NAME=VALUE]... PROGRAM [ARG...]
case $(uname -m) in
  arm*) ;;
  *) exec qemu-arm -L / "$@" ;;
esac
while [ "$1" = -E ]; do
  export "$2"
  shift 2
done
exec "$@"
