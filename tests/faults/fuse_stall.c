// Mounts a FUSE file system whose server never answers on PATH (a file or
// a folder, as PATH is), writes its process id to READY, and waits to be
// killed: every call that enters the mount waits for good until then, and
// its death aborts the connection, so that those calls fail and end.
//
//   fuse_stall PATH READY
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fuse_stall PATH READY\n");
    return 2;
  }
  struct stat status;
  if (lstat(argv[1], &status) != 0) {
    perror(argv[1]);
    return 1;
  }
  const int server = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (server < 0) {
    perror("/dev/fuse");
    return 77;
  }
  char options[128];
  snprintf(options, sizeof options, "fd=%d,rootmode=%o,user_id=0,group_id=0",
           server, (unsigned)(status.st_mode & S_IFMT));
  if (mount("stall", argv[1], "fuse", MS_NOSUID | MS_NODEV, options) != 0) {
    perror("mount");
    return 77;
  }
  char ready[4096];
  snprintf(ready, sizeof ready, "%s.new", argv[2]);
  FILE *out = fopen(ready, "w");
  if (out == NULL || fprintf(out, "%ld\n", (long)getpid()) < 0 ||
      fclose(out) != 0 || rename(ready, argv[2]) != 0) {
    perror(ready);
    return 1;
  }
  for (;;)
    pause();
}
