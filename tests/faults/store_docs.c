// Stores COUNT documents in FOLDER the way a careless or a careful program
// does: each written whole to a temporary file and renamed over the
// document; with "nosync" nothing is flushed, with "sync" the file is
// flushed before its rename and the folder after it. Document 0 is 180 KiB
// (too large to be kept inline by any file system), the others 1 KiB; every
// line names VERSION and the document.
//
//   store_docs FOLDER VERSION COUNT sync|nosync
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fail(const char *what, const char *path) {
  perror(path);
  fprintf(stderr, "store_docs: %s failed\n", what);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 5 ||
      (strcmp(argv[4], "sync") != 0 && strcmp(argv[4], "nosync") != 0)) {
    fprintf(stderr, "usage: store_docs FOLDER VERSION COUNT sync|nosync\n");
    return 2;
  }
  const char *folder = argv[1], *version = argv[2];
  int count = atoi(argv[3]), careful = strcmp(argv[4], "sync") == 0;
  static char content[180 * 1024];
  char path[4096], temporary[4096];
  int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return fail("open", folder);
  for (int i = 0; i < count; ++i) {
    size_t size = i == 0 ? sizeof content : 1024, used = 0;
    while (used < size) {
      int n = snprintf(content + used, sizeof content - used,
                       "%s document %d line %zu\n", version, i, used);
      used += n > 0 ? (size_t)n : 0;
    }
    snprintf(path, sizeof path, "%s/doc-%d", folder, i);
    snprintf(temporary, sizeof temporary, "%s/.doc-%d.tmp", folder, i);
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
      return fail("open", temporary);
    if (write(fd, content, size) != (ssize_t)size)
      return fail("write", temporary);
    if (careful && fsync(fd) != 0)
      return fail("fsync", temporary);
    if (close(fd) != 0)
      return fail("close", temporary);
    if (rename(temporary, path) != 0)
      return fail("rename", path);
    if (careful && fsync(dir) != 0)
      return fail("fsync", folder);
  }
  return 0;
}
