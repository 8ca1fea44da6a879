# Shared by the fault tests (sourced): a private /etc with a "sonorel"
# account, runs of the tool under the fault shim, tree snapshots and the
# checks that every disturbed run must pass.

export LC_ALL=C
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/sandbox.sh"

faults_fail=0
complain() { echo "FAIL: $*"; faults_fail=1; }

# Re-runs the calling script in a private mount namespace; inside it /etc is
# an overlay whose upper layer lives on a tmpfs, so the host is not touched
# and fsync costs nothing. Needs root; exits 77 without it.
faults_enter_sandbox() {
  if [ -z "${FAULTS_WORK:-}" ]; then
    sandbox_need_root
    local work status=0
    work=$(mktemp -d /tmp/sonorel-faults.XXXXXX)
    FAULTS_WORK=$work sandbox_reexec "$@" || status=$?
    rm -rf "$work"
    exit "$status"
  fi
  work=$FAULTS_WORK
  sandbox_setup_etc "$work" tmpfs:1g
  sonorel_uid=$sandbox_uid
  conf=/etc/sonorel
}

# Puts the configuration folder back to TREE (the folder may be a mount point).
reset_tree() {
  rm -rf "$conf.old"
  mkdir -p "$conf"
  find "$conf" -mindepth 1 -delete
  cp -a "$1/." "$conf/"
  chown -R root:root "$conf"
  chmod 0755 "$conf"
}

# One line per entry below FOLDER: path, type, mode, uid, gid, sha256 ("-"
# for folders), sorted by path.
snapshot() {
  (
    cd "$1"
    find . -mindepth 1 -type f -print0 | xargs -0r sha256sum | sed 's|  \./|\t|' |
      awk -F'\t' '{print $2 "\t" $1}' | sort >"$work/snap.sha"
    find . -mindepth 1 -printf '%P\t%y\t%m\t%U\t%G\n' | sort >"$work/snap.meta"
    join -t $'\t' -a 1 -e - -o 1.1,1.2,1.3,1.4,1.5,2.2 "$work/snap.meta" "$work/snap.sha"
  )
}

# Runs the tool at the real paths with the shim and the given FAULT_ settings;
# leaves $work/out and $work/status.
run_tool() {
  local status=0
  # The braces take the shell's own word about a killed child as well.
  { env FAULT_ROOT="$conf" LD_PRELOAD="$shim" "$@" \
    "$binary" /nonexistent-old /nonexistent-new >"$work/out" || status=$?; } 2>"$work/stderr"
  echo "$status" >"$work/status"
}

# The stores of the undisturbed run in their order, as "n<TAB>path<TAB>sha256"
# lines, from a folder the shim recorded into.
recorded_stores() {
  local index n path
  for index in "$1"/*.index; do
    [ -e "$index" ] || continue
    read -r n path <"$index"
    printf '%s\t%s\t%s\n' "$n" "${path#"$conf"/}" "$(sha256sum <"${index%.index}" | cut -d' ' -f1)"
  done | sort -n
}

driver_lines='<3> Failed upgrading sonorel conf file
<3> Failed upgrading netsend conf file(s)
<3> Failed upgrading netrecv conf file(s)
<3> Failed upgrading the local play sources'

# Exit 1 and a trail of "<3> " lines (the one empty line that follows a
# failed load of the receive document allowed) ending in the driver's line.
check_failure_trail() {
  local what=$1 status
  status=$(cat "$work/status")
  [ "$status" = 1 ] || { complain "$what: exit status $status, expected 1"; return; }
  awk -v what="$what" '
    /^<3> ./ { previous = $0; lines++; next }
    /^$/ && previous ~ /^<3> Failed loading netrecv / { previous = ""; next }
    { print "FAIL: " what ": not a trail line: " $0; bad = 1 }
    END { if (lines < 2) { print "FAIL: " what ": trail of " lines " line(s)"; bad = 1 }
          exit bad }' "$work/out" || faults_fail=1
  tail -n 1 "$work/out" | grep -qxF -- "$driver_lines" ||
    complain "$what: trail ends in '$(tail -n 1 "$work/out")', not a driver line"
}

# Is the last part of PATH the name of a temporary file of a store:
# ".<name>.kbtmp.XXXXXX" (mkostemp) or ".<name>.<16 hex digits>.kbtmp"?
temporary_awk='function temporary(path,  n, part) {
  n = split(path, part, "/")
  return part[n] ~ /^\..+\.kbtmp\.[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]$/ ||
         part[n] ~ /^\..+\.[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]\.kbtmp$/
}'

# The first call of the commit in LOG: its first durability call (syncfs,
# fdatasync, or a temporary's sync_file_range) after the last temporary file
# was written. The durable step differs by file system: a syncfs on most,
# each temporary's check alone on ext4 and f2fs, an fdatasync too on UBIFS.
commit_start() {
  awk -v conf="$conf" "$temporary_awk"'
    $2 == "openat" && $4 ~ /^mode:/ && temporary($3) { last = NR; first = "" }
    last && first == "" && ($2 == "syncfs" || (($2 == "fdatasync" || $2 == "sync_file_range") && temporary($3))) {
      first = $1
    }
    END { print first }' "$1"
}

# Every document is its earlier content or a version the undisturbed run
# stores (then with mode 0640 and the "sonorel" owner); nothing is missing
# and nothing new appears. Temporary files are reported unless the second
# argument is "temps-allowed" (a killed run cannot remove its own).
check_documents() {
  local what=$1 temps=${2:-} state
  state=$(snapshot "$conf")
  awk -F'\t' -v what="$what" -v uid="$sonorel_uid" -v temps="$temps" "$temporary_awk"'
    FILENAME == ARGV[1] { type[$1] = $2; sha[$1] = $6; next }
    FILENAME == ARGV[2] { stored[$1 "\t" $2] = 1; next }
    {
      seen[$1] = 1
      if (temporary($1)) {
        if (temps != "temps-allowed") { print "FAIL: " what ": temporary file left: " $1; bad = 1 }
        next
      }
      if (!($1 in type)) { print "FAIL: " what ": unexpected " $1; bad = 1; next }
      if ($2 != type[$1]) { print "FAIL: " what ": " $1 " changed type"; bad = 1; next }
      if ($2 != "f" || $6 == sha[$1]) next
      if (!(($1 "\t" $6) in stored)) {
        print "FAIL: " what ": " $1 " holds neither its earlier content nor a stored version"; bad = 1
      } else if ($3 != "640" || $4 != uid || $5 != uid) {
        print "FAIL: " what ": " $1 " upgraded with mode " $3 " owner " $4 ":" $5; bad = 1
      }
    }
    END { for (p in type) if (!(p in seen)) { print "FAIL: " what ": missing " p; bad = 1 }
          exit bad }' "$work/before.snap" "$work/versions" - <<<"$state" || faults_fail=1
}

# When each store of the undisturbed run is done, as "n<TAB>call" lines: a
# store is done once a flush that covers its rename has returned, that is
# at the call after the next fsync (or fdatasync) of the folder it was
# renamed in, or after a syncfs of the tree. Several renames may wait for
# one flush (a group commit); a tool that flushes after every rename is the
# case of one. A store that no flush follows is "never" done.
done_points() {
  awk -v conf="$conf" '
    FILENAME == ARGV[1] { path[$1] = $2; next }
    {
      split($0, f, " ")
      if (f[2] ~ /^rename(at2?)?$/) {
        # Stores are numbered by the files they installed; a folder moved
        # aside installs none.
        if (index(f[3], conf "/") == 1 && substr(f[3], length(conf) + 2) == path[stores + 1]) {
          folder = f[3]; sub(/\/[^\/]*$/, "", folder)
          waiting[++stores] = folder
        }
      } else if (f[2] == "fsync" || f[2] == "fdatasync" || f[2] == "syncfs") {
        for (j in waiting)
          if (f[2] == "syncfs" || waiting[j] == f[3]) { done_at[j] = f[1] + 1; delete waiting[j] }
      }
    }
    END { for (j = 1; j <= stores; ++j) print j "\t" ((j in done_at) ? done_at[j] : "never") }
  ' "$work/stores" "$work/reference.log"
}

# After an interruption just before call K, every document whose store was
# done holds that version or one stored after it, never an older one.
check_done_stores() {
  local what=$1 k=$2
  snapshot "$conf" | awk -F'\t' -v what="$what" -v k="$k" '
    FILENAME == ARGV[1] { path[$1] = $2; sha[$1] = $3; next }
    FILENAME == ARGV[2] { if ($2 != "never") done_at[$1] = $2; next }
    { now[$1] = $6 }
    END {
      for (j in path) if ((j in done_at) && done_at[j] <= k && j + 0 > need[path[j]] + 0) need[path[j]] = j
      for (p in need) {
        ok = 0
        for (j in path) if (path[j] == p && j + 0 >= need[p] + 0 && sha[j] == now[p]) ok = 1
        if (!ok) { print "FAIL: " what ": " p " lost the version stored by store " need[p]; bad = 1 }
      }
      exit bad
    }' "$work/stores" "$work/done-at" - || faults_fail=1
}

count_temps() { find "$conf" \( -name '.*.kbtmp.*' -o -name '.*.kbtmp' \) | wc -l; }

# A plain run finishes the job: exit 0, nothing printed, the very tree of an
# undisturbed upgrade (contents, modes, owners), no temporary file.
check_recovery() {
  local what=$1
  run_tool
  [ "$(cat "$work/status")" = 0 ] || complain "$what: recovery run exit $(cat "$work/status")"
  [ -s "$work/out" ] && complain "$what: recovery run printed: $(head -n 3 "$work/out")"
  snapshot "$conf" | diff "$work/final.snap" - >"$work/diff" ||
    complain "$what: recovered tree differs from an undisturbed upgrade: $(head -n 6 "$work/diff")"
}

# Makes $work/tree of STREAMS streams (PAIRED of them paired, see
# make_tree.sh) and its undisturbed upgrade (prepare_reference); ends the
# test when that upgrade does not come out as it must.
#   reference_tree STREAMS [PAIRED]
reference_tree() {
  bash "$here/make_tree.sh" "$work/tree" "$@"
  prepare_reference "$work/tree"
  [ "$faults_fail" = 0 ] || exit 1
}

# Runs the undisturbed upgrade of TREE once without the shim and once with it
# recording; leaves before.snap, final.snap and versions in $work.
prepare_reference() {
  local tree=$1
  reset_tree "$tree"
  snapshot "$conf" >"$work/before.snap"
  "$binary" /nonexistent-old /nonexistent-new >"$work/out" ||
    { complain "undisturbed run failed: $(cat "$work/out")"; return 1; }
  snapshot "$conf" >"$work/final.snap"
  reset_tree "$tree"
  rm -rf "$work/record" && mkdir "$work/record"
  : >"$work/reference.log"
  run_tool FAULT_RECORD="$work/record" FAULT_LOG="$work/reference.log"
  [ "$(cat "$work/status")" = 0 ] || { complain "run under the shim failed: $(cat "$work/out")"; return 1; }
  snapshot "$conf" | diff "$work/final.snap" - >/dev/null ||
    { complain "the shim changes the outcome"; return 1; }
  recorded_stores "$work/record" >"$work/stores"
  done_points >"$work/done-at"
  reference_calls=$(wc -l <"$work/reference.log")
  # A stream that the last step converts is written once, converted; a run
  # that stops before that step leaves it as the stream step made it, which
  # is what the run of the tree without its receive documents stores.
  reset_tree "$tree"
  rm -rf "$conf/netrecv"
  rm -rf "$work/record-streams" && mkdir "$work/record-streams"
  run_tool FAULT_RECORD="$work/record-streams"
  [ "$(cat "$work/status")" = 0 ] || { complain "run without netrecv failed: $(cat "$work/out")"; return 1; }
  { cut -f 2,3 "$work/stores"; recorded_stores "$work/record-streams" | cut -f 2,3; } |
    sort -u >"$work/versions"
  reset_tree "$tree"
}

# The store that a failed call belongs to, as its number in the undisturbed
# run's order (the first column of $work/stores), from the log of the run
# that failed it: a call on a temporary file belongs to the store that file
# is for (the i-th temporary file of a document to its i-th store), a rename
# to the store it installs, a flush of a folder to the last store renamed
# before it, a flush of the file system to the first store of the commit.
# Nothing for a call of no store (a load, a listing, a sweep).
#
#   blamed_store LOG K
blamed_store() {
  awk -v k="$2" -v conf="$conf" "$temporary_awk"'
    function document(path,  n, part, name) {
      n = split(path, part, "/")
      name = substr(part[n], 2)
      sub(/\.[0-9a-f]+\.kbtmp$/, "", name)
      return substr(path, length(conf) + 2, length(path) - length(part[n]) - length(conf) - 1) name
    }
    function installs(path) {
      return index(path, conf "/") == 1 && !temporary(path)
    }
    FILENAME == ARGV[1] { nth[$2, ++seen[$2]] = $1; next }
    $1 + 0 > k + 0 { exit }
    $1 + 0 < k + 0 {
      if ($2 == "openat" && $4 ~ /^mode:/ && temporary($3) && !($3 in temp)) temp[$3] = ++temps[document($3)]
      else if ($2 ~ /^rename/ && installs($3) && $NF != "injected") {
        last = substr($3, length(conf) + 2); last_n = nth[last, ++renames[last]]
      }
      next
    }
    $2 == "readdir" || $3 == "read-only" || $3 == "at-eof" { next }
    # A staged stream read again by the local-play step: a failed load,
    # not a failed store.
    temporary($3) && ($2 ~ /^(pread|read|fstat|lseek)/ || ($2 == "openat" && $4 !~ /^mode:/)) { exit }
    temporary($3) {
      d = document($3)
      if (!($3 in temp)) temp[$3] = ++temps[d]
      print nth[d, temp[$3]]; exit
    }
    $2 ~ /^rename/ && installs($3) { d = substr($3, length(conf) + 2); print nth[d, renames[d] + 1]; exit }
    $2 == "fsync" && last_n != "" { print last_n; exit }
    $2 == "syncfs" { print 1; exit }
  ' "$work/stores" "$1"
}

# The call K of LOG (its first line; a failed call may add another) is one
# of the commit's, or a check of a temporary file that a full window makes
# on the way: a failure there ends the run with the
# trail of the step that stored the document, whatever step is running.
commit_call() {
  awk -v k="$2" -v conf="$conf" "$temporary_awk"'
    $1 == k {
      found = $2 == "syncfs" || $2 == "fsync" || ($2 ~ /^rename/ && !temporary($3)) ||
              (($2 == "sync_file_range" || $2 == "close") && temporary($3))
      exit
    }
    END { exit !found }' "$1"
}

# The step whose line ends the trail of a failed store N: the stream step's
# documents come before the first receive document, the receive step stores
# each receive document once, and what the local-play step stores comes
# after (a stream it converts in the place the stream step kept stays the
# stream step's).
store_step_line() {
  awk -F'\t' -v n="$1" '
    { path[$1] = $2 }
    $2 ~ /^netrecv\// && first_receive == "" { first_receive = $1 }
    END {
      p = path[n]
      if (p == "conf.json") step = 1
      else if (p ~ /^netsend\//) step = (first_receive == "" || n + 0 < first_receive + 0) ? 2 : 4
      else {
        step = 3
        for (j = 1; j < n + 0; ++j) if (path[j] == p) step = 4
      }
      print step
    }' "$work/stores" | { read -r step; sed -n "${step}p" <<<"$driver_lines"; }
}

# After a failed run whose log is $work/log and whose faults were the calls
# K...: the earliest store that failed (in the order of storing) is what the
# trail names first, as storing one document at a time would have. When all
# faults are commit calls, the trail also ends with the line of that store's
# step, and that document and every later one keep their earlier content
# while those before it are stored (a failed flush of a folder after the
# rename may leave its document either way).
check_blame() {
  local what=$1 k n=
  shift
  local winner= all_commit=1
  for k in "$@"; do
    local blamed
    blamed=$(blamed_store "$work/log" "$k")
    [ -n "$blamed" ] || { all_commit=0; continue; }
    commit_call "$work/log" "$k" || all_commit=0
    if [ -z "$n" ] || [ "$blamed" -lt "$n" ]; then n=$blamed winner=$k; fi
  done
  [ -n "$n" ] || return 0
  local path
  path=$(awk -F'\t' -v n="$n" '$1 == n { print $2 }' "$work/stores")
  # The store's line follows the cause line of the call that failed.
  local stored
  stored=$(grep -m 1 '^<3> Failed to store ' "$work/out" || true)
  [ "$stored" = "<3> Failed to store $conf/$path" ] ||
    complain "$what: the trail blames '${stored:-$(head -n 1 "$work/out")}', not store $n ($path)"
  [ "$all_commit" = 1 ] || return 0
  local line
  line=$(store_step_line "$n")
  tail -n 1 "$work/out" | grep -qxF -- "$line" ||
    complain "$what: the trail ends in '$(tail -n 1 "$work/out")', not '$line' of store $n ($path)"
  local either=
  awk -v k="$winner" '$1 == k && $2 == "fsync" { found = 1 } END { exit !found }' "$work/log" && either=$n
  snapshot "$conf" | awk -F'\t' -v what="$what" -v n="$n" -v either="$either" '
    FILENAME == ARGV[1] { if ($1 + 0 < n + 0) before_n[$2] = 1; else if ($1 == n) failed = $2; else later[$2] = 1; next }
    FILENAME == ARGV[2] { earlier[$1] = $6; next }
    !($1 in earlier) || $2 != "f" { next }
    $1 in before_n { if ($6 == earlier[$1]) { print "FAIL: " what ": " $1 " was stored before store " n ", yet holds its earlier content"; bad = 1 }; next }
    $1 == failed && either == n { next }
    ($1 == failed || $1 in later) && $6 != earlier[$1] {
      print "FAIL: " what ": " $1 " is stored, though store " n " failed before it"; bad = 1
    }
    END { exit bad }' "$work/stores" "$work/before.snap" - || faults_fail=1
}

# Every temporary file of the run logged in LOG is checked for write errors
# (a sync_file_range on it) and then closed, before the first rename: a
# file renamed unchecked may hold what the disk never took. One that a
# later version replaced is removed instead, and needs no check.
check_temps_checked() {
  local what=$1 log=$2
  awk -v what="$what" -v conf="$conf" "$temporary_awk"'
    $2 ~ /^rename/ && !temporary($3) { renaming = 1 }
    $2 == "openat" && $4 ~ /^mode:/ && temporary($3) { created[$3] = 1; order[++n] = $3; next }
    !($3 in created) { next }
    $2 ~ /^unlink/ && !renaming { removed[$3] = 1 }
    $2 == "sync_file_range" && !renaming { checked[$3] = 1 }
    $2 == "close" && !renaming && !($3 in closed) { closed[$3] = checked[$3] ? "checked" : "unchecked" }
    END {
      for (i = 1; i <= n; ++i) {
        t = order[i]
        if (closed[t] == "") { print "FAIL: " what ": " t " not closed before the renames"; bad = 1 }
        else if (closed[t] == "unchecked" && !(t in removed)) { print "FAIL: " what ": " t " closed unchecked"; bad = 1 }
      }
      exit bad
    }' "$log" || faults_fail=1
}
