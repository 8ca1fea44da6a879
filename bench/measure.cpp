// Runs one command and appends to OUT, on one line: wall time, user and system
// CPU time (seconds), peak RSS (KiB) and the flush requests that the block
// device completed meanwhile, read from its stat file before and after
// (-1 without one). One program for all of these, so that no other process
// runs between the readings and the command.
//
//   bench_measure [--status N] STAT OUT COMMAND [ARG...]
//
// STAT is /sys/block/<dev>/stat or "-". The command's output goes where
// this program's goes; a command that fails (exits other than N, default 0:
// a dry run that would change something exits 2) makes this fail.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Field 16 of the block layer's stat file: flush requests completed.
long long flushes(const char *stat) {
  if (std::strcmp(stat, "-") == 0)
    return -1;
  std::ifstream file(stat);
  long long value = -1;
  for (int field = 1; field <= 16 && file >> value; ++field)
    if (field == 16)
      return value;
  return -1;
}

double seconds(const timeval &time) {
  return static_cast<double>(time.tv_sec) +
         static_cast<double>(time.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
  int expected = 0;
  if (argc > 2 && std::strcmp(argv[1], "--status") == 0) {
    expected = std::atoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (argc < 4) {
    std::fputs("usage: bench_measure [--status N] STAT OUT COMMAND [ARG...]\n",
               stderr);
    return 2;
  }
  long long before = flushes(argv[1]);
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    execv(argv[3], argv + 3);
    std::perror(argv[3]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("wait4");
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long after = flushes(argv[1]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
    std::fprintf(stderr, "bench_measure: %s failed\n", argv[3]);
    return 1;
  }
  double wall = static_cast<double>(end.tv_sec - start.tv_sec) +
                static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  std::FILE *out = std::fopen(argv[2], "a");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  std::fprintf(out, "%.6f %.6f %.6f %ld %lld\n", wall, seconds(usage.ru_utime),
               seconds(usage.ru_stime), usage.ru_maxrss,
               before < 0 || after < 0 ? -1 : after - before);
  return std::fclose(out) == 0 ? 0 : 1;
}
