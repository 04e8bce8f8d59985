// What tracing costs the traced process: 20,000 writes of 100 bytes to a deleted file, untraced
// and traced through ServeStream with a client reading the stream, runs interleaved.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ravir/engine/stream.h"

namespace {

constexpr long kWrites = 20000;
constexpr size_t kSize = 100;

std::map<std::string, std::vector<double>> g_seconds;

// Not our child, as a daemon's tracee never is: spawned through a process that exits at once.
struct Writer {
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  pid_t pid = -1;
  int fd = -1;
  int to = -1;
  FILE* from = nullptr;
  int pidfd = -1;

  bool Start() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    pid_t mid = fork();
    if (mid == 0) {
      if (fork() == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(STREAM_BENCH_WRITER, STREAM_BENCH_WRITER, std::to_string(kWrites).c_str(),
              std::to_string(kSize).c_str(), nullptr);
        _exit(127);
      }
      _exit(0);
    }
    close(in[0]);
    close(out[1]);
    waitpid(mid, nullptr, 0);
    to = in[1];
    from = fdopen(out[0], "r");
    char line[128] = {};
    if (!fgets(line, sizeof line, from) || sscanf(line, "ready %d %d", &pid, &fd) != 2) return false;
    pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    return true;
  }
  // Runs the writes; their time in seconds, or a negative number on failure.
  double Go() {
    if (write(to, "go\n", 3) != 3) return -1;
    char line[128] = {};
    long long ns = 0;
    if (!fgets(line, sizeof line, from) || sscanf(line, "done %lld", &ns) != 1) return -1;
    return double(ns) / 1e9;
  }
  ~Writer() {
    if (to >= 0) close(to);
    if (from != nullptr) fclose(from);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, 10000);
      close(pidfd);
    }
  }
};

void Run(benchmark::State& state, const char* name, bool traced, bool pin) {
  for (auto _ : state) {
    Writer writer;
    if (!writer.Start()) {
      state.SkipWithError("the writer did not start");
      return;
    }
    std::thread server, reader;
    int client = -1;
    if (traced) {
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
      client = sv[0];
      ravir::StreamOptions options{.pin_to_tracee_cpu = pin};
      server = std::thread([conn = sv[1], pid = writer.pid, fd = writer.fd, options] {
        ravir::ServeStream(conn, pid, fd, options);
      });
      // The client: waits for "attached", then reads everything until the end.
      std::string first;
      char c;
      while (read(client, &c, 1) == 1 && c != '\n') first += c;
      if (first.find("\"attached\"") == std::string::npos) {
        state.SkipWithError(("no attach: " + first).c_str());
        close(client);
        server.join();
        return;
      }
      reader = std::thread([client] {
        char buf[65536];
        while (read(client, buf, sizeof buf) > 0) {
        }
      });
    }
    double seconds = writer.Go();
    state.SetIterationTime(seconds > 0 ? seconds : 0);
    if (seconds > 0) g_seconds[name].push_back(seconds);
    if (traced) {
      close(writer.to);  // the writer exits, the stream ends, the reader sees the end
      writer.to = -1;
      server.join();
      reader.join();
      close(client);
    }
  }
}

void BM_Untraced(benchmark::State& state) { Run(state, "untraced", false, false); }
void BM_TracedPinned(benchmark::State& state) { Run(state, "traced, pinned", true, true); }
void BM_TracedUnpinned(benchmark::State& state) { Run(state, "traced, not pinned", true, false); }

BENCHMARK(BM_Untraced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);
BENCHMARK(BM_TracedPinned)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);
BENCHMARK(BM_TracedUnpinned)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Interleaved runs, so that a change in machine load hits every variant alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double base = Median(g_seconds["untraced"]);
  if (base <= 0) return 1;
  printf("\n%ld writes of %zu bytes, median of %zu runs each:\n", kWrites, kSize,
         g_seconds["untraced"].size());
  for (const char* name : {"untraced", "traced, pinned", "traced, not pinned"}) {
    const double m = Median(g_seconds[name]);
    printf("  %-20s %8.1f ms  %6.0f writes/s  %5.1fx untraced\n", name, m * 1e3, kWrites / m,
           m / base);
  }
  const double pinned = Median(g_seconds["traced, pinned"]);
  const double unpinned = Median(g_seconds["traced, not pinned"]);
  if (pinned > 0) printf("  pinning the tracer: %.2fx faster than not pinning\n", unpinned / pinned);
  return 0;
}
