// LD_PRELOAD shim that counts the file-system calls a process makes on one
// tree and disturbs the k-th of them. Only calls on paths below FAULT_ROOT,
// or on descriptors and folder streams opened there, are counted, so the
// loader, the account look-up and Jansson's seed reading stay out of it.
// Calls relative to a descriptor are judged, and logged, by the joined path.
//
//   FAULT_ROOT      path prefix of the tree (required, else nothing counts)
//   FAULT_LOG       file that gets one line "N op path [verdict]" per call
//   FAULT_AT=k[,k...]  the k-th call fails with FAULT_ERRNO (default EIO);
//                   a list fails each call it names
//   FAULT_KILL_AT=k SIGKILL just before the k-th call
//   FAULT_CUT_AT=k  shut the file system of FAULT_ROOT down without flushing
//                   its journal, then SIGKILL, just before the k-th call
//   FAULT_CUT_KIND  how that cut goes on f2fs: "checkpoint" writes a
//                   checkpoint first, "metaflush" flushes the metadata but
//                   not the data; by default nothing is flushed
//   FAULT_RECORD    folder that gets a copy of every file a rename installs
//                   below FAULT_ROOT, as N plus a line "N path" in N.index
//   FAULT_DTYPE_UNKNOWN=1  entries read from a tree folder have no type
//   FAULT_SHORT_WRITE=n    a write to a tree descriptor takes at most n bytes
//   FAULT_RANDOM=hex the n-th getrandom (from 0) fills its buffer with this
//                   64-bit value plus n, so a test knows the temporary names
//                   a run will pick
//   FAULT_NO_OPENAT2=1  openat2 fails with ENOSYS, as before Linux 5.6
//   FAULT_DROP=op[,op...]  each fdatasync, syncfs or sync_file_range so
//                   named returns 0 and does nothing: a tool without that
//                   step
//   FAULT_EXEC_AT=k FAULT_EXEC=command
//                   runs the command with /bin/sh just before the k-th call
//                   and waits for it; the log line of the call gets
//                   "exec:STATUS". It runs without LD_PRELOAD and the FAULT_
//                   settings, so its own calls neither count nor fail, and
//                   its standard output goes to standard error, which keeps
//                   the tool's output the tool's.
//
// Folders above the root (the parent that a move aside renames in) are
// tracked so that paths relative to them can be joined, but calls on them
// count only when they name something in the tree, or flush the folder.
//
// openat2, which the C library has no wrapper for, is counted and logged
// ("openat2") when it comes through syscall().
//
// A call that creates a file logs the mode it asks for ("mode:0600") before
// its verdict.
//
// Documents read by Jansson through stdio do not go through the PLT for
// their reads; fopen therefore hands out a cookie stream whose reads are
// ours.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define EXT4_IOC_SHUTDOWN _IOR('X', 125, unsigned int)
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2
// F2FS_IOC_SHUTDOWN is the same request; its flag 2 is NOSYNC.
#define F2FS_GOING_DOWN_METAFLUSH 0x3
#define F2FS_IOC_WRITE_CHECKPOINT _IO(0xf5, 7)

#define TRACKED_MAX 1024
#define PATH_SIZE 4096
#define FAIL_AT_MAX 16

static const char *root;
static size_t root_length;
static long fail_at[FAIL_AT_MAX], kill_at, cut_at, short_write, exec_at;
static const char *exec_command;
static int fail_errno = EIO, dtype_unknown, no_openat2;
static int log_fd = -1;
static const char *record_folder;
static const char *random_text;
static long calls, records;
static char *tracked_fd[TRACKED_MAX]; // the joined path of each descriptor
static struct {
  DIR *dir;
  char *path;
} tracked_dir[TRACKED_MAX];

// The next definition of a function, looked up once.
#define REAL(name)                                                             \
  ({                                                                           \
    static __typeof__(&name) real_##name;                                      \
    if (real_##name == NULL)                                                   \
      real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name);                \
    real_##name;                                                               \
  })

static long number_of(const char *name) {
  const char *text = getenv(name);
  return text == NULL ? 0 : strtol(text, NULL, 10);
}

static void read_fail_at(void) {
  const char *text = getenv("FAULT_AT");
  for (int i = 0; text != NULL && *text != '\0' && i < FAIL_AT_MAX; ++i) {
    char *end;
    fail_at[i] = strtol(text, &end, 10);
    text = *end == ',' ? end + 1 : NULL;
  }
}

static int fails_now(long call) {
  for (int i = 0; i < FAIL_AT_MAX && fail_at[i] != 0; ++i)
    if (fail_at[i] == call)
      return 1;
  return 0;
}

__attribute__((constructor)) static void start(void) {
  root = getenv("FAULT_ROOT");
  root_length = root == NULL ? 0 : strlen(root);
  read_fail_at();
  kill_at = number_of("FAULT_KILL_AT");
  cut_at = number_of("FAULT_CUT_AT");
  short_write = number_of("FAULT_SHORT_WRITE");
  exec_at = number_of("FAULT_EXEC_AT");
  exec_command = getenv("FAULT_EXEC");
  dtype_unknown = number_of("FAULT_DTYPE_UNKNOWN") != 0;
  no_openat2 = number_of("FAULT_NO_OPENAT2") != 0;
  if (getenv("FAULT_ERRNO") != NULL)
    fail_errno = (int)number_of("FAULT_ERRNO");
  record_folder = getenv("FAULT_RECORD");
  random_text = getenv("FAULT_RANDOM");
  const char *log = getenv("FAULT_LOG");
  if (log != NULL)
    log_fd = REAL(open)(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The root itself, anything below it, and its siblings that extend its name
// ("/etc/sonorel.old" receives a moved-aside tree).
static int below_root(const char *path) {
  return root_length > 0 && path != NULL &&
         strncmp(path, root, root_length) == 0 &&
         (path[root_length] == '\0' || path[root_length] == '/' ||
          path[root_length] == '.');
}

static int above_root(const char *path) {
  size_t length = strlen(path);
  if (length == 0)
    return 0;
  while (length > 1 && path[length - 1] == '/')
    --length;
  return root_length > length && strncmp(path, root, length) == 0 &&
         (root[length] == '/' || (length == 1 && path[0] == '/'));
}

static const char *fd_path(int fd) {
  return fd >= 0 && fd < TRACKED_MAX ? tracked_fd[fd] : NULL;
}

// A descriptor whose calls count: one on the tree, not on a parent.
static int in_tree(int fd) { return below_root(fd_path(fd)); }

static void track_fd(int fd, const char *path) {
  // fdopendir tracks a folder stream's descriptor under the path it has.
  if (fd < 0 || fd >= TRACKED_MAX || (path != NULL && path == tracked_fd[fd]))
    return;
  free(tracked_fd[fd]);
  tracked_fd[fd] = path != NULL && (below_root(path) || above_root(path))
                       ? strdup(path)
                       : NULL;
}

// The path that `path` names relative to `dirfd`, in `joined`; nonzero when
// it is known and lies below the root.
static int join(int dirfd, const char *path, char *joined) {
  joined[0] = '\0';
  if (path == NULL)
    return 0;
  const char *base = path[0] == '/' ? NULL : fd_path(dirfd);
  if (path[0] == '/')
    snprintf(joined, PATH_SIZE, "%s", path);
  else if (base == NULL)
    return 0; // relative to the working folder or an untracked descriptor
  else if (path[0] == '\0' || strcmp(path, ".") == 0)
    snprintf(joined, PATH_SIZE, "%s", base);
  else
    snprintf(joined, PATH_SIZE, "%s%s%s", base,
             base[strlen(base) - 1] == '/' ? "" : "/", path);
  return below_root(joined);
}

static int dir_slot(DIR *dir) {
  for (int i = 0; i < TRACKED_MAX; ++i)
    if (tracked_dir[i].dir == dir)
      return i;
  return -1;
}

static void track_dir(DIR *dir, const char *path) {
  int slot = dir == NULL ? -1 : dir_slot(NULL);
  if (slot < 0)
    return;
  tracked_dir[slot].dir = dir;
  tracked_dir[slot].path = strdup(path);
  track_fd(dirfd(dir), path);
}

static const char *dir_path(DIR *dir) {
  int slot = dir == NULL ? -1 : dir_slot(dir);
  return slot < 0 ? NULL : tracked_dir[slot].path;
}

static void say(const char *op, const char *what, const char *verdict) {
  if (log_fd < 0)
    return;
  char line[PATH_SIZE + 100];
  int length = snprintf(line, sizeof line, "%ld %s %s%s%s\n", calls, op, what,
                        verdict[0] ? " " : "", verdict);
  if (length > 0)
    (void)!REAL(write)(log_fd, line,
                       (size_t)length < sizeof line ? (size_t)length
                                                    : sizeof line - 1);
}

static void cut_power(void) {
  const char *kind = getenv("FAULT_CUT_KIND");
  int checkpoint = kind != NULL && strcmp(kind, "checkpoint") == 0;
  int metaflush = kind != NULL && strcmp(kind, "metaflush") == 0;
  if (kind != NULL && kind[0] != '\0' && !checkpoint && !metaflush) {
    say("cut", kind, "unknown kind");
    _exit(99);
  }
  int fd = REAL(open)(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  unsigned int flags =
      metaflush ? F2FS_GOING_DOWN_METAFLUSH : EXT4_GOING_FLAGS_NOLOGFLUSH;
  if (fd < 0 || (checkpoint && ioctl(fd, F2FS_IOC_WRITE_CHECKPOINT) != 0) ||
      ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) != 0) {
    say("cut", strerror(errno), "failed");
    _exit(99);
  }
}

// Runs FAULT_EXEC to its end; its exit status as a shell reports it, or -1
// when it could not be started.
static int run_command(void) {
  extern char **environ;
  size_t length = 0;
  while (environ[length] != NULL)
    ++length;
  char **environment = malloc((length + 1) * sizeof *environment);
  if (environment == NULL)
    return -1;
  size_t kept = 0;
  for (size_t i = 0; i < length; ++i)
    if (strncmp(environ[i], "LD_PRELOAD=", 11) != 0 &&
        strncmp(environ[i], "FAULT_", 6) != 0)
      environment[kept++] = environ[i];
  environment[kept] = NULL;
  int saved = errno, status = -1;
  pid_t pid = fork();
  if (pid == 0) {
    (void)REAL(dup2)(2, 1);
    char *argv[] = {"sh", "-c", (char *)exec_command, NULL};
    execve("/bin/sh", argv, environment);
    _exit(127);
  }
  free(environment);
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
      ;
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  errno = saved;
  return status;
}

// Counts one call, `note` going to its log line first; nonzero when it is
// one to fail.
static int count_noted(const char *op, const char *what, const char *note) {
  ++calls;
  char ran[32] = "", verdict[80];
  if (calls == exec_at && exec_command != NULL)
    snprintf(ran, sizeof ran, "exec:%d", run_command());
  const int fails = fails_now(calls);
  const char *kind = calls == cut_at    ? "cut"
                     : calls == kill_at ? "killed"
                     : fails            ? "injected"
                                        : "";
  snprintf(verdict, sizeof verdict, "%s%s%s%s%s", note,
           note[0] && (ran[0] || kind[0]) ? " " : "", ran,
           ran[0] && kind[0] ? " " : "", kind);
  say(op, what, verdict);
  if (calls == kill_at || calls == cut_at) {
    if (calls == cut_at)
      cut_power();
    raise(SIGKILL);
  }
  return fails;
}

static int count(const char *op, const char *what) {
  return count_noted(op, what, "");
}

// Counts a call on descriptor `fd` when it is on the tree.
static int fd_fault(int fd, const char *op) {
  return in_tree(fd) && count(op, fd_path(fd));
}

#define FAIL(value)                                                            \
  do {                                                                         \
    errno = fail_errno;                                                        \
    return value;                                                              \
  } while (0)

#define MODE_ARGUMENT(flags)                                                   \
  mode_t mode = 0;                                                             \
  if ((flags) & (O_CREAT | O_TMPFILE)) {                                       \
    va_list args;                                                              \
    va_start(args, flags);                                                     \
    mode = va_arg(args, mode_t);                                               \
    va_end(args);                                                              \
  }

static int open_common(const char *op, int dirfd, const char *path, int flags,
                       mode_t mode) {
  char joined[PATH_SIZE], note[16] = "";
  int counted = join(dirfd, path, joined);
  // O_TMPFILE holds O_DIRECTORY's bit: only all of it creates.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
    snprintf(note, sizeof note, "mode:%04o", (unsigned)mode);
  if (counted && count_noted(op, joined, note))
    FAIL(-1);
  int fd = strcmp(op, "open") == 0 ? REAL(open)(path, flags, mode)
                                   : REAL(openat)(dirfd, path, flags, mode);
  // Also forgets what a descriptor closed behind our back was.
  track_fd(fd, joined);
  return fd;
}

long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; ++i)
    a[i] = va_arg(args, long);
  va_end(args);
#ifdef SYS_openat2
  if (number == SYS_openat2) {
    if (no_openat2) {
      errno = ENOSYS;
      return -1;
    }
    char joined[PATH_SIZE];
    if (join((int)a[0], (const char *)a[1], joined) && count("openat2", joined))
      FAIL(-1);
    long fd = REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    track_fd((int)fd, joined);
    return fd;
  }
#endif
  return REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int open(const char *path, int flags, ...) {
  MODE_ARGUMENT(flags)
  return open_common("open", AT_FDCWD, path, flags, mode);
}
int open64(const char *path, int flags, ...) {
  MODE_ARGUMENT(flags)
  return open_common("open", AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char *path, int flags, ...) {
  MODE_ARGUMENT(flags)
  return open_common("openat", dirfd, path, flags, mode);
}
int openat64(int dirfd, const char *path, int flags, ...) {
  MODE_ARGUMENT(flags)
  return open_common("openat", dirfd, path, flags, mode);
}
// What _FORTIFY_SOURCE calls instead.
int __open_2(const char *path, int flags) {
  return open_common("open", AT_FDCWD, path, flags, 0);
}
int __open64_2(const char *path, int flags) {
  return open_common("open", AT_FDCWD, path, flags, 0);
}
int __openat_2(int dirfd, const char *path, int flags) {
  return open_common("openat", dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char *path, int flags) {
  return open_common("openat", dirfd, path, flags, 0);
}

int mkostemp(char *template, int flags) {
  if (below_root(template) && count("mkostemp", template))
    FAIL(-1);
  int fd = REAL(mkostemp)(template, flags);
  track_fd(fd, template);
  return fd;
}
int mkostemp64(char *template, int flags) { return mkostemp(template, flags); }

static int dup_fault(const char *op, int fd) {
  if (fd_fault(fd, op))
    FAIL(-1);
  return 0;
}

int dup(int fd) {
  if (dup_fault("dup", fd) != 0)
    return -1;
  int copy = REAL(dup)(fd);
  track_fd(copy, fd_path(fd));
  return copy;
}
int dup2(int fd, int wanted) {
  if (fd != wanted && dup_fault("dup2", fd) != 0)
    return -1;
  int copy = REAL(dup2)(fd, wanted);
  if (copy >= 0 && copy != fd)
    track_fd(copy, fd_path(fd));
  return copy;
}
int dup3(int fd, int wanted, int flags) {
  if (dup_fault("dup3", fd) != 0)
    return -1;
  int copy = REAL(dup3)(fd, wanted, flags);
  if (copy >= 0)
    track_fd(copy, fd_path(fd));
  return copy;
}

// Every fcntl argument fits a pointer; glibc passes it on the same way.
static int fcntl_common(int (*real)(int, int, ...), int fd, int command,
                        void *argument) {
  int duplicates = command == F_DUPFD || command == F_DUPFD_CLOEXEC;
  if (duplicates && fd_fault(fd, "fcntl"))
    FAIL(-1);
  int result = real(fd, command, argument);
  if (duplicates && result >= 0)
    track_fd(result, fd_path(fd));
  return result;
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void *argument = va_arg(args, void *);
  va_end(args);
  return fcntl_common(REAL(fcntl), fd, command, argument);
}
int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void *argument = va_arg(args, void *);
  va_end(args);
  return fcntl_common(REAL(fcntl64), fd, command, argument);
}

ssize_t write(int fd, const void *data, size_t length) {
  if (!in_tree(fd))
    return REAL(write)(fd, data, length);
  if (count("write", fd_path(fd)))
    FAIL(-1);
  if (short_write > 0 && length > (size_t)short_write)
    length = (size_t)short_write;
  return REAL(write)(fd, data, length);
}

ssize_t read(int fd, void *data, size_t length) {
  if (fd_fault(fd, "read"))
    FAIL(-1);
  return REAL(read)(fd, data, length);
}
ssize_t __read_chk(int fd, void *data, size_t length, size_t size) {
  (void)size;
  return read(fd, data, length);
}
ssize_t pread(int fd, void *data, size_t length, off_t offset) {
  if (fd_fault(fd, "pread"))
    FAIL(-1);
  return REAL(pread)(fd, data, length, offset);
}
ssize_t pread64(int fd, void *data, size_t length, off64_t offset) {
  if (fd_fault(fd, "pread"))
    FAIL(-1);
  return REAL(pread64)(fd, data, length, offset);
}
ssize_t __pread_chk(int fd, void *data, size_t length, off_t offset,
                    size_t size) {
  (void)size;
  return pread(fd, data, length, offset);
}
ssize_t __pread64_chk(int fd, void *data, size_t length, off64_t offset,
                      size_t size) {
  (void)size;
  return pread64(fd, data, length, offset);
}

#define FD_CALL(name, op, ...)                                                 \
  if (fd_fault(fd, op))                                                        \
    FAIL(-1);                                                                  \
  return REAL(name)(__VA_ARGS__);

// A flush of the folder above the root makes a move aside durable.
int fsync(int fd) {
  const char *path = fd_path(fd);
  if ((in_tree(fd) || (path != NULL && above_root(path))) &&
      count("fsync", path))
    FAIL(-1);
  return REAL(fsync)(fd);
}
// Whether FAULT_DROP names `op`.
static int dropped(const char *op) {
  const char *list = getenv("FAULT_DROP");
  const size_t length = strlen(op);
  for (const char *at = list; at != NULL && *at != '\0';) {
    const char *end = strchr(at, ',');
    const size_t size = end == NULL ? strlen(at) : (size_t)(end - at);
    if (size == length && strncmp(at, op, length) == 0)
      return 1;
    at = end == NULL ? NULL : end + 1;
  }
  return 0;
}

#define FLUSH_CALL(name, op)                                                   \
  if (fd_fault(fd, op))                                                        \
    FAIL(-1);                                                                  \
  if (in_tree(fd) && dropped(op))                                              \
    return 0;                                                                  \
  return REAL(name)(fd);

int fdatasync(int fd) { FLUSH_CALL(fdatasync, "fdatasync") }
int syncfs(int fd) { FLUSH_CALL(syncfs, "syncfs") }
int sync_file_range(int fd, off64_t offset, off64_t length,
                    unsigned int flags) {
  if (fd_fault(fd, "sync_file_range"))
    FAIL(-1);
  if (in_tree(fd) && dropped("sync_file_range"))
    return 0;
  return REAL(sync_file_range)(fd, offset, length, flags);
}
int flock(int fd, int operation) { FD_CALL(flock, "flock", fd, operation) }
int fchmod(int fd, mode_t mode) { FD_CALL(fchmod, "fchmod", fd, mode) }
int fchown(int fd, uid_t uid, gid_t gid) {
  FD_CALL(fchown, "fchown", fd, uid, gid)
}
int fstat(int fd, struct stat *status) { FD_CALL(fstat, "fstat", fd, status) }
int fstat64(int fd, struct stat64 *status) {
  FD_CALL(fstat64, "fstat", fd, status)
}

// 32-bit glibc (2.34 on) binds a build with 64-bit offsets and times, as the
// tool is built, to these names instead; the status is passed on untouched.
#if defined(__TIMESIZE) && __TIMESIZE == 32 && __GLIBC_PREREQ(2, 34)
#define SHIM_TIME64 1
struct time64_stat;
int __fstat64_time64(int fd, struct time64_stat *status);
int __fstatat64_time64(int dirfd, const char *path, struct time64_stat *status,
                       int flags);
int __fcntl_time64(int fd, int command, ...);

int __fstat64_time64(int fd, struct time64_stat *status) {
  FD_CALL(__fstat64_time64, "fstat", fd, status)
}
int __fcntl_time64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void *argument = va_arg(args, void *);
  va_end(args);
  return fcntl_common(REAL(__fcntl_time64), fd, command, argument);
}
#endif

int close(int fd) {
  int failed = fd_fault(fd, "close");
  // Nothing was written through a descriptor opened for reading only: the
  // tests may then accept a run that shrugs its failed close off.
  int flags = failed ? REAL(fcntl)(fd, F_GETFL, NULL) : -1;
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY)
    say("close", "read-only", "");
  track_fd(fd, NULL);
  int result = REAL(close)(fd);
  // Linux releases the descriptor even when close reports an error.
  if (failed)
    FAIL(-1);
  return result;
}

ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
  if (random_text == NULL)
    return REAL(getrandom)(buffer, length, flags);
  static uint64_t drawn;
  uint64_t value = strtoull(random_text, NULL, 16) + drawn++;
  for (size_t i = 0; i < length; ++i)
    ((unsigned char *)buffer)[i] = (unsigned char)(value >> (8 * (i % 8)));
  return (ssize_t)length;
}

static void record(const char *path) {
  if (record_folder == NULL)
    return;
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISREG(status.st_mode))
    return;
  char copy[PATH_SIZE], index[PATH_SIZE];
  ++records;
  snprintf(copy, sizeof copy, "%s/%ld", record_folder, records);
  snprintf(index, sizeof index, "%s/%ld.index", record_folder, records);
  int in = REAL(open)(path, O_RDONLY | O_CLOEXEC);
  int out = REAL(open)(copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  char buffer[65536];
  ssize_t got;
  while (in >= 0 && out >= 0 &&
         (got = REAL(read)(in, buffer, sizeof buffer)) > 0)
    (void)!REAL(write)(out, buffer, (size_t)got);
  REAL(close)(in);
  REAL(close)(out);
  out = REAL(open)(index, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dprintf(out, "%ld %s\n", records, path);
  REAL(close)(out);
}

int rename(const char *from, const char *to) {
  if ((below_root(from) || below_root(to)) && count("rename", to))
    FAIL(-1);
  int result = REAL(rename)(from, to);
  if (result == 0 && below_root(to))
    record(to);
  return result;
}

static int renameat_common(const char *op, int from_dir, const char *from,
                           int to_dir, const char *to, unsigned int flags) {
  char from_joined[PATH_SIZE], to_joined[PATH_SIZE];
  int counted = join(from_dir, from, from_joined);
  counted |= join(to_dir, to, to_joined);
  if (counted && count(op, to_joined[0] ? to_joined : to))
    FAIL(-1);
  int result = flags == 0 && strcmp(op, "renameat") == 0
                   ? REAL(renameat)(from_dir, from, to_dir, to)
                   : REAL(renameat2)(from_dir, from, to_dir, to, flags);
  if (result == 0 && below_root(to_joined))
    record(to_joined);
  return result;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  return renameat_common("renameat", from_dir, from, to_dir, to, 0);
}
int renameat2(int from_dir, const char *from, int to_dir, const char *to,
              unsigned int flags) {
  return renameat_common("renameat2", from_dir, from, to_dir, to, flags);
}

int unlink(const char *path) {
  if (below_root(path) && count("unlink", path))
    FAIL(-1);
  return REAL(unlink)(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  char joined[PATH_SIZE];
  if (join(dirfd, path, joined) && count("unlinkat", joined))
    FAIL(-1);
  return REAL(unlinkat)(dirfd, path, flags);
}

DIR *opendir(const char *path) {
  if (below_root(path) && count("opendir", path))
    FAIL(NULL);
  DIR *dir = REAL(opendir)(path);
  if (below_root(path))
    track_dir(dir, path);
  return dir;
}

DIR *fdopendir(int fd) {
  if (fd_fault(fd, "fdopendir"))
    FAIL(NULL);
  DIR *dir = REAL(fdopendir)(fd);
  if (in_tree(fd))
    track_dir(dir, fd_path(fd));
  return dir;
}

static int readdir_fault(DIR *dir) {
  const char *path = dir_path(dir);
  return path != NULL && count("readdir", path);
}

struct dirent *readdir(DIR *dir) {
  if (readdir_fault(dir))
    FAIL(NULL);
  struct dirent *entry = REAL(readdir)(dir);
  if (entry != NULL && dtype_unknown && dir_path(dir) != NULL)
    entry->d_type = DT_UNKNOWN;
  return entry;
}
struct dirent64 *readdir64(DIR *dir) {
  if (readdir_fault(dir))
    FAIL(NULL);
  struct dirent64 *entry = REAL(readdir64)(dir);
  if (entry != NULL && dtype_unknown && dir_path(dir) != NULL)
    entry->d_type = DT_UNKNOWN;
  return entry;
}

int closedir(DIR *dir) {
  int slot = dir_slot(dir);
  if (slot >= 0) {
    // closedir closes the descriptor inside libc, past our close.
    track_fd(dirfd(dir), NULL);
    free(tracked_dir[slot].path);
    tracked_dir[slot].path = NULL;
    tracked_dir[slot].dir = NULL;
  }
  return REAL(closedir)(dir);
}

#define AT_CALL(name, op, ...)                                                 \
  char joined[PATH_SIZE];                                                      \
  if (join(dirfd, path, joined) && count(op, joined))                          \
    FAIL(-1);                                                                  \
  return REAL(name)(__VA_ARGS__);

int fstatat(int dirfd, const char *path, struct stat *status, int flags) {
  AT_CALL(fstatat, "fstatat", dirfd, path, status, flags)
}
int fstatat64(int dirfd, const char *path, struct stat64 *status, int flags) {
  AT_CALL(fstatat64, "fstatat", dirfd, path, status, flags)
}
#ifdef SHIM_TIME64
int __fstatat64_time64(int dirfd, const char *path, struct time64_stat *status,
                       int flags) {
  AT_CALL(__fstatat64_time64, "fstatat", dirfd, path, status, flags)
}
#endif
int statx(int dirfd, const char *path, int flags, unsigned int mask,
          struct statx *status) {
  AT_CALL(statx, "statx", dirfd, path, flags, mask, status)
}

// A read-only stdio stream whose reads are counted like read(2).
struct cookie {
  int fd;
  char *path;
};

static ssize_t cookie_read(void *data, char *buffer, size_t size) {
  struct cookie *c = data;
  if (count("read", c->path)) {
    // Tell a failed read at the end of the file from one in the middle: a
    // reader that stops at EOF cannot tell the first kind from the real end.
    // Only stdio reads are marked; read(2) callers see every failure.
    ssize_t got = REAL(read)(c->fd, buffer, size);
    say("read", got == 0 ? "at-eof" : "mid-file", "");
    FAIL(-1);
  }
  return REAL(read)(c->fd, buffer, size);
}

static int cookie_close(void *data) {
  struct cookie *c = data;
  int result = REAL(close)(c->fd);
  free(c->path);
  free(c);
  return result;
}

static FILE *open_stream(const char *path) {
  if (count("fopen", path))
    FAIL(NULL);
  int fd = REAL(open)(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return NULL;
  struct cookie *c = malloc(sizeof *c);
  if (c == NULL) {
    REAL(close)(fd);
    errno = ENOMEM;
    return NULL;
  }
  c->fd = fd;
  c->path = strdup(path);
  cookie_io_functions_t functions = {cookie_read, NULL, NULL, cookie_close};
  FILE *stream = fopencookie(c, "r", functions);
  if (stream == NULL) {
    REAL(close)(fd);
    free(c->path);
    free(c);
  }
  return stream;
}

static int read_only_mode(const char *mode) {
  return strchr(mode, 'r') && !strchr(mode, 'w') && !strchr(mode, 'a') &&
         !strchr(mode, '+');
}

FILE *fopen(const char *path, const char *mode) {
  if (below_root(path) && read_only_mode(mode))
    return open_stream(path);
  return REAL(fopen)(path, mode);
}
FILE *fopen64(const char *path, const char *mode) {
  if (below_root(path) && read_only_mode(mode))
    return open_stream(path);
  return REAL(fopen64)(path, mode);
}
