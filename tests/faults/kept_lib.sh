# Shared by the power cut tests of the kept set (sourced after lib.sh): the
# disk at $conf is a root's etc ($root/etc) holding the configuration $tree
# and its kept set $kept, and the tool works on it through --root.
#
#   kept_layout                         sets $root, $conf, $tree, $kept
#                                      (after faults_enter_sandbox)
#   tool [SETTING=VALUE]... -- ARG...   the tool over the disk under the
#                                      shim; $work/out, $work/status
#   kept_reference RESET SOURCE         the undisturbed upgrade and
#                                      --restore of SOURCE (RESET SOURCE
#                                      puts it on the disk): earlier.snap,
#                                      upgraded.snap, versions, upgrade.log
#                                      and restore.log in $work
#   check_either WHAT                   each document earlier or stored
#   check_earlier WHAT                  the exact earlier tree, no set
#   check_restored WHAT                 the --restore just run did its job

kept_layout() {
  root=$work/root
  conf=$root/etc # the disk: the folder of the configuration and of its set
  tree=$conf/sonorel kept=$conf/sonorel.earlier
}

# The tool over the disk; FAULT_ settings first.
tool() { # [SETTING=VALUE]... -- ARG...
  local settings=()
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  local status=0
  { env FAULT_ROOT="$conf" LD_PRELOAD="$shim" "${settings[@]}" \
    "$binary" --root "$root" "$@" >"$work/out" || status=$?; } 2>"$work/stderr"
  echo "$status" >"$work/status"
}

upgrade=(/nonexistent-old /nonexistent-new)

# Every document holds its earlier content or a version the undisturbed
# upgrade stores on the way (its last, or the receive document before its
# conversion), whole; no other document appears and none goes.
check_either() { # WHAT
  snapshot "$tree" | awk -F'\t' -v what="$1" "$temporary_awk"'
    FILENAME == ARGV[1] { early[$1] = $6; next }
    FILENAME == ARGV[2] { late[$1] = $6; next }
    FILENAME == ARGV[3] { stored[$2 "\t" $3] = 1; next }
    {
      seen[$1] = 1
      if (temporary($1)) next
      if (!($1 in early) && !($1 in late)) { print "FAIL: " what ": unexpected " $1; bad = 1; next }
      if ($2 == "f" && $6 != early[$1] && $6 != late[$1] && !(($1 "\t" $6) in stored)) {
        print "FAIL: " what ": " $1 " holds neither its earlier content nor a stored version"; bad = 1
      }
    }
    END { for (p in early) if (!(p in seen) && (p in late)) { print "FAIL: " what ": missing " p; bad = 1 }
          exit bad }' "$work/earlier.snap" "$work/upgraded.snap" "$work/versions" - || faults_fail=1
}

# Temporary files a cut left stay until the next upgrade sweeps them.
check_earlier() { # WHAT
  snapshot "$tree" | awk -F'\t' "$temporary_awk"' !temporary($1)' |
    diff "$work/earlier.snap" - >"$work/diff" ||
    complain "$1: not the earlier tree: $(head -n 6 "$work/diff")"
  [ ! -e "$kept" ] || complain "$1: the kept set stayed: $(cat "$work/out")"
}

# The --restore just run put the earlier tree back, or found nothing to
# restore (a cut before the set, or after it was dropped).
check_restored() { # WHAT
  case $(cat "$work/status") in
    0) ;;
    1) grep -q '^<3> Nothing to restore' "$work/out" ||
         complain "$1: $(cat "$work/out")" ;;
    *) complain "$1: exit $(cat "$work/status")" ;;
  esac
  check_earlier "$1"
}

# Ends the test when the undisturbed upgrade fails or keeps nothing; a kept
# document that is a copy, not a link to the earlier file, is a failure.
kept_reference() { # RESET SOURCE
  local reset=$1 source=$2
  "$reset" "$source"
  snapshot "$tree" >"$work/earlier.snap"
  (cd "$tree" && find . -type f -printf '%P %i\n' | sort) >"$work/earlier.inodes"
  : >"$work/upgrade.log"
  tool FAULT_LOG="$work/upgrade.log" -- "${upgrade[@]}"
  [ "$(cat "$work/status")" = 0 ] || { complain "undisturbed upgrade: exit $(cat "$work/status"): $(cat "$work/out")"; exit 1; }
  [ -d "$kept" ] || { complain "the undisturbed upgrade kept nothing"; exit 1; }
  snapshot "$tree" >"$work/upgraded.snap"
  # Keeping is a link: a kept document is the earlier file itself.
  (cd "$kept" && find . -type f -name '*.json' -printf '%P %i\n' | sort) >"$work/kept.inodes"
  join "$work/kept.inodes" "$work/earlier.inodes" | awk '$2 != $3 { print "FAIL: " $1 " is kept as a copy, not a link"; bad = 1 }
    END { exit bad }' || faults_fail=1
  [ -s "$work/kept.inodes" ] || complain "no document kept"
  "$reset" "$source"
  rm -rf "$work/record" && mkdir "$work/record"
  conf=$tree tool FAULT_ROOT="$tree" FAULT_RECORD="$work/record" -- "${upgrade[@]}"
  conf=$tree recorded_stores "$work/record" >"$work/versions"
  : >"$work/restore.log"
  tool FAULT_LOG="$work/restore.log" -- --restore
  [ "$(cat "$work/status")" = 0 ] || complain "undisturbed --restore: exit $(cat "$work/status"): $(cat "$work/out")"
  check_earlier "undisturbed --restore"
}
