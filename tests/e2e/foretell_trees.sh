#!/usr/bin/env bash
# Generated trees, each held by e2e_foretell as a dry run, a dry run with
# --diff and over a copy under --root against the real run at /, inside one
# private mount namespace (the host's /etc is never touched). Seeds give
# the trees; some are broken on purpose, so that failing runs are held too:
# a stream that does not parse, a receive source that is no object, no
# Manager (the move aside), no Manager with a full sonorel.old (the move
# fails), leftovers of a cut run; others are upgraded once first, so that
# the run held is a second one. The dry runs see /etc read-only.
#
#   foretell_trees.sh BINARY FORETELL GENERATE [COUNT]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/../../scripts/sandbox.sh"
. "$here/lib.sh"

if [ "${1:-}" = "--inside" ]; then
  shift
  work=$1 binary=$2 foretell=$3 generate=$4 count=$5
  sandbox_setup_etc "$work" tmpfs:256m
  binary=$(e2e_dry_read_only "$binary" "$work")
  root_uid=$(( $(sandbox_free_id) + 7 ))
  failed=0
  declare -A seen=()
  for ((seed = 1; seed <= count; seed++)); do
    rm -rf /etc/sonorel /etc/sonorel.old /etc/sonorel.earlier "$work/gen"
    mkdir -p "$work/gen"
    options=(--seed "$seed")
    (( seed % 4 == 0 )) && options+=(--pairs-only)
    (( seed % 3 == 0 )) && options+=(--registered $(( seed % 7 )))
    "$generate" "${options[@]}" $(( seed % 13 )) "$work/gen" \
      "$work/gen.written" "$work/gen.steps"
    cp -a "$work/gen/sonorel" /etc/
    streams=(/etc/sonorel/netsend/*.json)
    case $(( seed % 10 )) in
      1) [ -e "${streams[0]}" ] && printf '{' >"${streams[$(( seed % ${#streams[@]} ))]}" ;;
      3) echo '{"Sources": {"x": "not an object"}}' >/etc/sonorel/netrecv/zz.json ;;
      5) sed -i 's/"Manager"/"Managed"/' /etc/sonorel/conf.json ;;
      7) sed -i 's/"Manager"/"Managed"/' /etc/sonorel/conf.json
         mkdir -p /etc/sonorel.old && echo kept >/etc/sonorel.old/kept ;;
      2|6) "$binary" /nonexistent-old /nonexistent-new >/dev/null ;; # run once
      9) printf '{"torn": ' >/etc/sonorel/netsend/.a.json.00000000000000aa.kbtmp ;;
    esac
    status=0
    out=$("$foretell" --root-uid "$root_uid" -- "$binary" /nonexistent-old \
      /nonexistent-new) || status=$?
    summary=${out##*$'\n'}
    summary=$(sed 's/, [0-9]* documents changed//' <<<"$summary")
    seen[$summary]=$(( ${seen[$summary]:-0} + 1 ))
    if [ "$status" != 0 ]; then
      echo "seed $seed (${options[*]}):"
      echo "$out"
      failed=$(( failed + 1 ))
    fi
  done
  for outcome in "${!seen[@]}"; do echo "${seen[$outcome]} trees: $outcome"; done | sort -k3
  echo "$count trees, $failed failed"
  [ "$failed" = 0 ]
  exit
fi

sandbox_need_root
binary=$(realpath "$1") foretell=$(realpath "$2") generate=$(realpath "$3")
count=${4:-1000}
work=$(mktemp -d /tmp/sonorel-trees.XXXXXX)
trap 'rm -rf "$work"' EXIT
sandbox_reexec --inside "$work" "$binary" "$foretell" "$generate" "$count"
