// What a stream costs: 200,000 writes of 100 bytes to a deleted file, untraced, streamed on the
// BPF engine and on ptrace (with a client reading the stream), and under strace as the
// yardstick; and what a BPF stream open on one process costs an untraced writer elsewhere.
// Runs interleaved, medians printed side by side.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ravir/engine/stream.h"

namespace {

constexpr long kWrites = 200000;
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

// TracerPid of the process's main thread; -1 when unreadable.
long TracerOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10));
  }
  return -1;
}

// A STREAM of one writer served in this process, with a client that reads it all.
class Stream {
 public:
  bool Start(const Writer& w, ravir::EngineKind engine, std::string& error) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    client_ = sv[0];
    ravir::StreamOptions options{.engine = engine};
    server_ = std::thread([conn = sv[1], pid = w.pid, fd = w.fd, options] {
      ravir::ServeStream(conn, pid, fd, options);
    });
    std::string first;
    char c;
    while (read(client_, &c, 1) == 1 && c != '\n') first += c;
    if (first.find("\"attached\"") == std::string::npos) {
      error = "no attach: " + first;
      return false;
    }
    reader_ = std::thread([client = client_] {
      char buf[65536];
      while (read(client, buf, sizeof buf) > 0) {
      }
    });
    return true;
  }
  // Ends the stream from the client's side.
  ~Stream() {
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (reader_.joinable()) reader_.join();
    if (client_ >= 0) close(client_);
  }

 private:
  int client_ = -1;
  std::thread server_, reader_;
};

enum class How { kUntraced, kBpf, kPtrace, kStrace, kElsewhere };

void Run(benchmark::State& state, const char* name, How how) {
  for (auto _ : state) {
    Writer writer;
    if (!writer.Start()) {
      state.SkipWithError("the writer did not start");
      return;
    }
    std::string error;
    std::unique_ptr<Stream> stream;
    Writer holder;  // for kElsewhere: the process whose stream is open while `writer` runs
    pid_t strace = -1;
    if (how == How::kBpf || how == How::kPtrace) {
      stream = std::make_unique<Stream>();
      if (!stream->Start(writer, how == How::kBpf ? ravir::EngineKind::kBpf : ravir::EngineKind::kProc, error)) {
        state.SkipWithError(error.c_str());
        return;
      }
    } else if (how == How::kElsewhere) {
      if (!holder.Start()) {
        state.SkipWithError("the holder did not start");
        return;
      }
      stream = std::make_unique<Stream>();
      if (!stream->Start(holder, ravir::EngineKind::kBpf, error)) {
        state.SkipWithError(error.c_str());
        return;
      }
    } else if (how == How::kStrace) {
      strace = fork();
      if (strace == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("strace", "strace", "-f", "-e", "trace=write", "-o", "/dev/null", "-p",
               std::to_string(writer.pid).c_str(), nullptr);
        _exit(127);
      }
      // strace attaches every thread before it lets them run on: wait for it to have done so.
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (TracerOf(writer.pid) <= 0 && std::chrono::steady_clock::now() < limit) usleep(1000);
      usleep(100000);
      if (TracerOf(writer.pid) <= 0) {
        kill(strace, SIGKILL);
        waitpid(strace, nullptr, 0);
        state.SkipWithError("strace did not attach");
        return;
      }
    }
    double seconds = writer.Go();
    state.SetIterationTime(seconds > 0 ? seconds : 0);
    if (seconds > 0) g_seconds[name].push_back(seconds);
    if (strace > 0) {
      kill(strace, SIGINT);
      waitpid(strace, nullptr, 0);
    }
    close(writer.to);  // the writer exits, a stream on it ends
    writer.to = -1;
    if (how == How::kElsewhere) {
      close(holder.to);
      holder.to = -1;
    }
    stream.reset();
  }
}

void BM_Untraced(benchmark::State& state) { Run(state, "untraced", How::kUntraced); }
void BM_Bpf(benchmark::State& state) { Run(state, "bpf", How::kBpf); }
void BM_Ptrace(benchmark::State& state) { Run(state, "ptrace", How::kPtrace); }
void BM_Strace(benchmark::State& state) { Run(state, "strace", How::kStrace); }
void BM_Elsewhere(benchmark::State& state) { Run(state, "elsewhere", How::kElsewhere); }

#define STREAM_BENCH(f) \
  BENCHMARK(f)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
STREAM_BENCH(BM_Untraced);
STREAM_BENCH(BM_Bpf);
STREAM_BENCH(BM_Ptrace);
STREAM_BENCH(BM_Strace);
STREAM_BENCH(BM_Elsewhere);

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
  const struct {
    const char* key;
    const char* label;
  } rows[] = {{"untraced", "untraced"},
              {"bpf", "streamed, BPF engine"},
              {"ptrace", "streamed, ptrace engine"},
              {"strace", "strace -f -e trace=write"}};
  for (const auto& row : rows) {
    const double m = Median(g_seconds[row.key]);
    if (m <= 0) {
      printf("  %-26s      (no run)\n", row.label);
      continue;
    }
    printf("  %-26s %8.1f ms  %5.2fx untraced\n", row.label, m * 1e3, m / base);
  }
  const double elsewhere = Median(g_seconds["elsewhere"]);
  if (elsewhere > 0) {
    printf("  an untraced writer while a BPF stream is open elsewhere: %8.1f ms, %+.3f us per write\n",
           elsewhere * 1e3, (elsewhere - base) / double(kWrites) * 1e6);
  }
  return 0;
}
