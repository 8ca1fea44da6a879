// LD_PRELOAD shim that counts the file-system calls a process makes on one
// tree and disturbs the k-th of them. Only calls on paths below FAULT_ROOT,
// or on descriptors and folder streams opened there, are counted, so the
// loader, the account look-up and Jansson's seed reading stay out of it.
//
//   FAULT_ROOT      path prefix of the tree (required, else nothing counts)
//   FAULT_LOG       file that gets one line per counted call
//   FAULT_AT=k      the k-th call fails with FAULT_ERRNO (default EIO)
//   FAULT_KILL_AT=k SIGKILL just before the k-th call
//   FAULT_CUT_AT=k  shut the file system of FAULT_ROOT down without flushing
//                   its journal, then SIGKILL, just before the k-th call
//   FAULT_RECORD    folder that gets a copy of every file a rename installs
//                   below FAULT_ROOT, as N plus a line "N path" in N.index
//
// Documents are read by Jansson through stdio, whose reads do not go through
// the PLT; fopen therefore hands out a cookie stream whose reads are ours.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define EXT4_IOC_SHUTDOWN _IOR('X', 125, unsigned int)
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2

#define TRACKED_MAX 1024

static const char *root;
static size_t root_length;
static long fail_at, kill_at, cut_at;
static int fail_errno = EIO;
static int log_fd = -1;
static const char *record_folder;
static long calls, records;
static char *tracked_fd[TRACKED_MAX]; // the path each descriptor was opened on
static DIR *tracked_dir[TRACKED_MAX];

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static long number_of(const char *name) {
  const char *text = getenv(name);
  return text == NULL ? 0 : strtol(text, NULL, 10);
}

__attribute__((constructor)) static void start(void) {
  root = getenv("FAULT_ROOT");
  root_length = root == NULL ? 0 : strlen(root);
  fail_at = number_of("FAULT_AT");
  kill_at = number_of("FAULT_KILL_AT");
  cut_at = number_of("FAULT_CUT_AT");
  if (getenv("FAULT_ERRNO") != NULL)
    fail_errno = (int)number_of("FAULT_ERRNO");
  record_folder = getenv("FAULT_RECORD");
  const char *log = getenv("FAULT_LOG");
  if (log != NULL)
    log_fd = REAL(open)(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static int below_root(const char *path) {
  return root_length > 0 && path != NULL &&
         strncmp(path, root, root_length) == 0 &&
         (path[root_length] == '\0' || path[root_length] == '/' ||
          path[root_length] == '.');
}

static void track_fd(int fd, const char *path) {
  if (fd < 0 || fd >= TRACKED_MAX)
    return;
  free(tracked_fd[fd]);
  tracked_fd[fd] = path == NULL ? NULL : strdup(path);
}

static int is_tracked_fd(int fd) {
  return fd >= 0 && fd < TRACKED_MAX && tracked_fd[fd] != NULL;
}

static int dir_slot(DIR *dir) {
  for (int i = 0; i < TRACKED_MAX; ++i)
    if (tracked_dir[i] == dir)
      return i;
  return -1;
}

static void say(const char *op, const char *what, const char *verdict) {
  if (log_fd < 0)
    return;
  char line[4200];
  int length = snprintf(line, sizeof line, "%ld %s %s%s%s\n", calls, op, what,
                        verdict[0] ? " " : "", verdict);
  if (length > 0)
    (void)!write(log_fd, line,
                 (size_t)length < sizeof line ? (size_t)length
                                              : sizeof line - 1);
}

static void cut_power(void) {
  int fd = REAL(open)(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  unsigned int flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
  if (fd < 0 || ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) != 0) {
    say("cut", strerror(errno), "failed");
    _exit(99);
  }
}

// Counts one call; nonzero when it is the one to fail.
static int count(const char *op, const char *what) {
  ++calls;
  if (calls == kill_at || calls == cut_at) {
    say(op, what, calls == cut_at ? "cut" : "killed");
    if (calls == cut_at)
      cut_power();
    raise(SIGKILL);
  }
  if (calls == fail_at) {
    say(op, what, "injected");
    return 1;
  }
  say(op, what, "");
  return 0;
}

static const char *fd_name(int fd) {
  return is_tracked_fd(fd) ? tracked_fd[fd] : "?";
}

static int open_common(int dirfd, const char *path, int flags, mode_t mode,
                       int at) {
  if (below_root(path) && count(at ? "openat" : "open", path)) {
    errno = fail_errno;
    return -1;
  }
  int fd = at ? REAL(openat)(dirfd, path, flags, mode)
              : REAL(open)(path, flags, mode);
  if (below_root(path))
    track_fd(fd, path);
  return fd;
}

#define MODE_ARGUMENT(flags)                                                   \
  mode_t mode = 0;                                                             \
  if ((flags) & (O_CREAT | O_TMPFILE)) {                                       \
    va_list args;                                                              \
    va_start(args, flags);                                                     \
    mode = va_arg(args, mode_t);                                               \
    va_end(args);                                                              \
  }

int open(const char *path, int flags, ...) {
  MODE_ARGUMENT(flags)
  return open_common(AT_FDCWD, path, flags, mode, 0);
}
int open64(const char *path, int flags, ...) {
  MODE_ARGUMENT(flags)
  return open_common(AT_FDCWD, path, flags, mode, 0);
}
int openat(int dirfd, const char *path, int flags, ...) {
  MODE_ARGUMENT(flags)
  return open_common(dirfd, path, flags, mode, 1);
}
int openat64(int dirfd, const char *path, int flags, ...) {
  MODE_ARGUMENT(flags)
  return open_common(dirfd, path, flags, mode, 1);
}

int mkostemp(char *template, int flags) {
  if (below_root(template) && count("mkostemp", template)) {
    errno = fail_errno;
    return -1;
  }
  int fd = REAL(mkostemp)(template, flags);
  if (below_root(template))
    track_fd(fd, template);
  return fd;
}
int mkostemp64(char *template, int flags) { return mkostemp(template, flags); }

ssize_t write(int fd, const void *data, size_t length) {
  if (is_tracked_fd(fd) && count("write", fd_name(fd))) {
    errno = fail_errno;
    return -1;
  }
  return REAL(write)(fd, data, length);
}

ssize_t read(int fd, void *data, size_t length) {
  if (is_tracked_fd(fd) && count("read", fd_name(fd))) {
    errno = fail_errno;
    return -1;
  }
  return REAL(read)(fd, data, length);
}

#define FD_CALL(name, op, ...)                                                 \
  if (is_tracked_fd(fd) && count(op, fd_name(fd))) {                           \
    errno = fail_errno;                                                        \
    return -1;                                                                 \
  }                                                                            \
  return REAL(name)(__VA_ARGS__);

int fsync(int fd) { FD_CALL(fsync, "fsync", fd) }
int fdatasync(int fd) { FD_CALL(fdatasync, "fdatasync", fd) }
int fchmod(int fd, mode_t mode) { FD_CALL(fchmod, "fchmod", fd, mode) }
int fchown(int fd, uid_t uid, gid_t gid) {
  FD_CALL(fchown, "fchown", fd, uid, gid)
}

int close(int fd) {
  int failed = is_tracked_fd(fd) && count("close", fd_name(fd));
  track_fd(fd, NULL);
  int result = REAL(close)(fd);
  // Linux releases the descriptor even when close reports an error.
  if (failed) {
    errno = fail_errno;
    return -1;
  }
  return result;
}

static void record(const char *path) {
  if (record_folder == NULL)
    return;
  char copy[4096], index[4096];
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
  if ((below_root(from) || below_root(to)) && count("rename", to)) {
    errno = fail_errno;
    return -1;
  }
  int result = REAL(rename)(from, to);
  if (result == 0 && below_root(to)) {
    struct stat status;
    if (stat(to, &status) == 0 && S_ISREG(status.st_mode))
      record(to);
  }
  return result;
}

int unlink(const char *path) {
  if (below_root(path) && count("unlink", path)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(unlink)(path);
}

static int in_tracked_dir(int fd) {
  for (int i = 0; i < TRACKED_MAX; ++i)
    if (tracked_dir[i] != NULL && dirfd(tracked_dir[i]) == fd)
      return 1;
  return 0;
}

int unlinkat(int dirfd, const char *path, int flags) {
  if ((below_root(path) || (path[0] != '/' && in_tracked_dir(dirfd))) &&
      count("unlink", path)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(unlinkat)(dirfd, path, flags);
}

DIR *opendir(const char *path) {
  if (below_root(path) && count("opendir", path)) {
    errno = fail_errno;
    return NULL;
  }
  DIR *dir = REAL(opendir)(path);
  if (dir != NULL && below_root(path)) {
    int slot = dir_slot(NULL);
    if (slot >= 0)
      tracked_dir[slot] = dir;
  }
  return dir;
}

struct dirent *readdir(DIR *dir) {
  if (dir_slot(dir) >= 0 && count("readdir", "dir")) {
    errno = fail_errno;
    return NULL;
  }
  return REAL(readdir)(dir);
}
struct dirent64 *readdir64(DIR *dir) {
  if (dir_slot(dir) >= 0 && count("readdir", "dir")) {
    errno = fail_errno;
    return NULL;
  }
  return REAL(readdir64)(dir);
}

int closedir(DIR *dir) {
  int slot = dir_slot(dir);
  if (slot >= 0)
    tracked_dir[slot] = NULL;
  return REAL(closedir)(dir);
}

int fstatat(int dirfd, const char *path, struct stat *status, int flags) {
  if ((below_root(path) || (path[0] != '/' && in_tracked_dir(dirfd))) &&
      count("fstatat", path)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(fstatat)(dirfd, path, status, flags);
}
int fstatat64(int dirfd, const char *path, struct stat64 *status, int flags) {
  if ((below_root(path) || (path[0] != '/' && in_tracked_dir(dirfd))) &&
      count("fstatat", path)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(fstatat64)(dirfd, path, status, flags);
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
    ssize_t got = REAL(read)(c->fd, buffer, size);
    say("read", got == 0 ? "at-eof" : "mid-file", "");
    errno = fail_errno;
    return -1;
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

static FILE *open_stream(const char *path, const char *mode) {
  if (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'))
    return NULL;
  if (count("fopen", path)) {
    errno = fail_errno;
    return NULL;
  }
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
    free(c);
  }
  return stream;
}

FILE *fopen(const char *path, const char *mode) {
  if (below_root(path) && strchr(mode, 'r') && !strchr(mode, '+'))
    return open_stream(path, mode);
  return REAL(fopen)(path, mode);
}
FILE *fopen64(const char *path, const char *mode) {
  if (below_root(path) && strchr(mode, 'r') && !strchr(mode, '+'))
    return open_stream(path, mode);
  return REAL(fopen64)(path, mode);
}
