// Cuts the power of the ext4 or f2fs file system that holds PATH: the file
// system is shut down without flushing its journal, as if the machine lost
// power now. On f2fs, KIND "checkpoint" writes a checkpoint first and
// "metaflush" flushes the metadata but not the data.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// F2FS_IOC_SHUTDOWN is the same request; its flag 2 is NOSYNC.
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, unsigned int)
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2
#define F2FS_GOING_DOWN_METAFLUSH 0x3
#define F2FS_IOC_WRITE_CHECKPOINT _IO(0xf5, 7)

int main(int argc, char **argv) {
  const char *kind = argc == 3 ? argv[2] : "nosync";
  int checkpoint = strcmp(kind, "checkpoint") == 0;
  int metaflush = strcmp(kind, "metaflush") == 0;
  if ((argc != 2 && argc != 3) ||
      (!checkpoint && !metaflush && strcmp(kind, "nosync") != 0)) {
    fprintf(stderr, "usage: fs_shutdown PATH [nosync|checkpoint|metaflush]\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  unsigned int flags =
      metaflush ? F2FS_GOING_DOWN_METAFLUSH : EXT4_GOING_FLAGS_NOLOGFLUSH;
  if (fd < 0 || (checkpoint && ioctl(fd, F2FS_IOC_WRITE_CHECKPOINT) != 0) ||
      ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) != 0) {
    fprintf(stderr, "fs_shutdown: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  return 0;
}
