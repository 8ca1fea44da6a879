# Shared by the runners of the real binary (sourced by run_case.sh,
# foretell_case.sh, round_trip.sh and flows.sh), after scripts/sandbox.sh.
#
#   e2e_skip_under_emulator CASE BINARY  exits 77 when CASE says native-only
#                                       and BINARY runs under the emulator
#   e2e_case_args CASE                   sets the array args from CASE/args
#                                       (default: two prefixes that do not exist)
#   e2e_host_etc                         prints what must not change in the
#                                       host's /etc (account files, sonorel*)
#   e2e_wrapped_tool CASE BINARY DIR     prints the program to run: BINARY, or
#                                       DIR/wrapped running CASE/wrap around it
#   e2e_is_dry_run ARG...                true when the options ask for a dry run
#   e2e_dry_read_only BINARY DIR         prints DIR/dry-read-only, which runs
#                                       BINARY, a dry run of it over a
#                                       read-only /etc (read_only_etc.sh)

e2e_here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")

e2e_skip_under_emulator() {
  local case=$1 binary=$2
  if [ -f "$case/native-only" ] && [ "$(head -c 2 "$binary")" = "#!" ] &&
    grep -q qemu "$binary"; then
    echo "skipped under the emulator: $(cat "$case/native-only")"
    exit 77
  fi
}

e2e_case_args() {
  args=(/nonexistent-old /nonexistent-new)
  [ ! -f "$1/args" ] || mapfile -t args <"$1/args"
}

e2e_host_etc() {
  sha256sum /etc/passwd /etc/group
  ls -la --time-style=full-iso /etc | grep -i sonorel || true
}

e2e_wrapped_tool() {
  local case=$1 binary=$2 dir=$3
  if [ ! -f "$case/wrap" ]; then
    echo "$binary"
    return
  fi
  printf '#!/bin/bash\nexec bash %q %q "$@"\n' "$case/wrap" "$(realpath "$binary")" >"$dir/wrapped"
  chmod +x "$dir/wrapped"
  echo "$dir/wrapped"
}

# Only the binary's own dry runs: a wrap around it (a process racing the
# run) still writes.
e2e_dry_read_only() {
  local binary=$1 dir=$2
  cat >"$dir/dry-read-only" <<EOF
#!/bin/bash
. $(printf %q "$e2e_here/lib.sh")
if e2e_is_dry_run "\$@"; then
  exec $(printf %q "$e2e_here/read_only_etc.sh") $(printf %q "$binary") "\$@"
fi
exec $(printf %q "$binary") "\$@"
EOF
  chmod +x "$dir/dry-read-only"
  echo "$dir/dry-read-only"
}

# Options end at "--" or at the first prefix; --root takes a folder.
e2e_is_dry_run() {
  while [ $# -gt 0 ]; do
    case $1 in
      -n | --dry-run | --diff) return 0 ;;
      --root) shift ;;
      --) return 1 ;;
      -?*) ;;
      *) return 1 ;;
    esac
    shift
  done
  return 1
}
