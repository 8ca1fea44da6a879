// Cuts the power of the ext4 file system that holds PATH: the file system is
// shut down without flushing its journal, as if the machine lost power now.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define EXT4_IOC_SHUTDOWN _IOR('X', 125, unsigned int)
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fs_shutdown PATH\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  unsigned int flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
  if (fd < 0 || ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) != 0) {
    fprintf(stderr, "fs_shutdown: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  return 0;
}
