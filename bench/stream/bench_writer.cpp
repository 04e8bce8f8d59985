// The traced side of the stream benchmark: N writes of SIZE bytes to a deleted file, timed.
//
// Usage: stream_bench_writer N SIZE. Prints "ready PID FD", waits for a line on stdin, does the
// writes, prints "done NANOSECONDS", and exits at the end of stdin.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const long n = atol(argv[1]);
  const size_t size = size_t(atol(argv[2]));
  char path[] = "/tmp/stream-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  unlink(path);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("ready %d %d\n", int(getpid()), fd);
  char line[64];
  if (!fgets(line, sizeof line, stdin)) return 1;
  const std::string data(size, 'x');
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    if (write(fd, data.data(), size) != ssize_t(size)) return 1;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  printf("done %lld\n", (long long)ns);
  while (fgets(line, sizeof line, stdin)) {
  }
  return 0;
}
