# The private /etc that every run of the real binary at the real paths uses
# (sourced by scripts/sandbox-run.sh, tests/faults/lib.sh, bench/run.sh): a
# mount namespace of its own, in which /etc is an overlay whose upper layer
# only that namespace sees, so the host's /etc is never touched, and a
# "sonorel" account that exists only there.
#
#   sandbox_need_root              exits 77 ("skipped") unless run as root
#   sandbox_free_id                prints an id the host's users and groups lack
#   sandbox_reexec ARG...          runs the calling script again with ARG... in
#                                  a private mount namespace; returns its status
#   sandbox_setup_etc BASE UPPER [UID]
#                                  inside it: the overlay over /etc, its upper
#                                  layer in BASE/upper, a private /run (where
#                                  the tool takes its lock), and the account
#                                  (UID, or a free id); sets sandbox_uid,
#                                  sandbox_upper_fs
#
# UPPER says what BASE is: "folder" (as it is), "tmpfs:SIZE" (a tmpfs
# mounted there), or "ext4:SIZE" or "ext4:/IMAGE" (a fresh ext4 on a new
# image BASE.img of SIZE, or on the existing file IMAGE, mounted there from a loop device, for durable writes that meet the
# disk; then sandbox_loop is the device and sandbox_stat its stat file in
# /sys; the plain folder where loop devices are missing, sandbox_loop empty).
# The loop device lets go of the image when the namespace ends.

sandbox_need_root() {
  [ "$(id -u)" = 0 ] && return
  echo "${0##*/}: needs root (mount namespace and overlay)" >&2
  exit 77
}

# Ownership then cannot be mistaken for a host account's.
sandbox_free_id() {
  local id=64990
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do
    id=$((id + 1))
  done
  echo "$id"
}

# The mounts made inside vanish with the namespace, even when the script dies.
sandbox_reexec() {
  unshare --mount --propagation private bash "$0" "$@"
}

sandbox_setup_etc() {
  local base=$1 upper=$2
  sandbox_loop= sandbox_stat=
  mkdir -p "$base"
  case $upper in
    folder)
      sandbox_upper_fs="folder on $(df --output=fstype "$base" | tail -1)" ;;
    tmpfs:*)
      mount -t tmpfs -o "size=${upper#tmpfs:}" tmpfs "$base"
      sandbox_upper_fs=tmpfs ;;
    ext4:*)
      # A fresh file system, so no earlier run's deletions slow it down;
      # inode tables and journal written now, or their lazy initialisation
      # would send flushes of its own while the runs are measured.
      local image=${upper#ext4:}
      case $image in
        /*) ;;
        *) truncate -s "$image" "$base.img" && image=$base.img ;;
      esac
      if [ -f "$image" ] &&
        mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image" &&
        mount -o loop "$image" "$base" 2>/dev/null; then
        sandbox_upper_fs="fresh ext4 on a loop device"
        sandbox_loop=$(findmnt -n -o SOURCE --mountpoint "$base")
        sandbox_stat=/sys/block/${sandbox_loop#/dev/}/stat
      else
        sandbox_upper_fs="folder on $(df --output=fstype "$base" | tail -1)"
      fi ;;
    *) echo "sandbox_setup_etc: unknown upper layer $upper" >&2; return 2 ;;
  esac
  mkdir -p "$base/upper" "$base/overlay-work"
  mount -t overlay overlay \
    -o "lowerdir=/etc,upperdir=$base/upper,workdir=$base/overlay-work" /etc
  # Runs in other namespaces neither wait for this one's lock nor see it.
  mount -t tmpfs -o mode=0755,size=16m tmpfs /run
  sandbox_uid=${3:-$(sandbox_free_id)}
  echo "sonorel:x:$sandbox_uid:$sandbox_uid::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
  echo "sonorel:x:$sandbox_uid:" >>/etc/group
}
