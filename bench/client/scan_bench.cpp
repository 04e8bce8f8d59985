// Scan of 100,000 entries from the fake daemon, beside a raw read of the same bytes; prints the
// ratio of the two and the heap bytes the client holds per entry.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <map>
#include <new>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include "tests/support/fake_daemon/fake_daemon.h"
#include "tui/client/client.h"
#include "tui/client/decode.h"

namespace {

std::atomic<int64_t> gHeapBytes{0};
// Counting costs an atomic add per allocation, which the raw read never pays; so it runs only
// while the memory figure is taken, not while the two are timed.
std::atomic<bool> gCounting{false};

}  // namespace

// Counts live heap bytes, so the memory a scan result holds can be read off. These replace the
// global operators, so free() is the right partner of this new's malloc(); g++ 12 at -O2 cannot
// tell and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (gCounting.load(std::memory_order_relaxed)) {
    gHeapBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  if (gCounting.load(std::memory_order_relaxed)) {
    gHeapBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int kEntries = 100'000;

const char* kEntryLine =
    R"({"type":"entry","pid":4242,"fd":7,"mode":"w","size":1048576,"uid":1000,"user":"www-data",)"
    R"("comm":"nginx","cmdline":"nginx: worker process","path":"/var/log/nginx/access.log.1",)"
    R"("inode":1234567,"dev_major":8,"dev_minor":1,"mtime":1700000000})";

std::string gSocketPath;

// The daemon runs in a child process, so its work and page faults do not count as the client's.
pid_t startDaemon() {
  char tmpl[] = "/tmp/client-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return -1;
  gSocketPath = std::string(tmpl) + "/ravir.sock";
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    std::string script = std::string("[SCAN]\nrepeat ") + std::to_string(kEntries) + " " + kEntryLine +
                         "\nline {\"type\":\"end\",\"total_bytes\":104857600000}\n";
    dorv::fake::FakeDaemon d(gSocketPath, [script] { return script; });
    if (!d.Start()) _exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char b;
  if (::read(ready[0], &b, 1) != 1) return -1;
  ::close(ready[0]);
  ::close(ready[1]);
  return child;
}

dorv::client::Client client() {
  dorv::client::Client c;
  c.SocketPath = gSocketPath;
  c.Timeout = std::chrono::seconds(30);
  return c;
}

void BM_ScanDecoded(benchmark::State& state) {
  auto c = client();
  for (auto _ : state) {
    auto r = c.Scan(0, 0);
    if (!r || r->entries.size() != kEntries) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ScanDecoded)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same request and bytes, read through the same 4096-byte buffer size and thrown away.
void BM_ScanRawBytes(benchmark::State& state) {
  const std::string& path = gSocketPath;
  int64_t bytes = 0;
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect");
    (void)!::send(fd, "SCAN 0 0\n", 9, MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) bytes += n;
    ::close(fd);
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ScanRawBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// One entry line decoded in place, without the socket: the decoder's own cost per line, for the
// usual line and for one that also carries the identity keys of newer daemons.
const char* kIdentityEntryLine =
    R"({"type":"entry","pid":4242,"fd":7,"mode":"w","size":1048576,"uid":1000,"user":"www-data",)"
    R"("comm":"nginx","cmdline":"nginx: worker process","path":"/var/log/nginx/access.log.1",)"
    R"("inode":1234567,"dev_major":8,"dev_minor":1,"mtime":1700000000,"file_id":"8:1:1234567:1700000000.123456789",)"
    R"("start_time":123456789,"sighup":"caught","allocated":1048576})";

void BM_DecodeEntryLine(benchmark::State& state) {
  const std::string line = state.range(0) == 0 ? kEntryLine : kIdentityEntryLine;
  std::string work;
  work.reserve(line.size() + 64);
  dorv::client::envelope env;
  std::string error;
  for (auto _ : state) {
    work.assign(line);
    dorv::client::HiddenEntry entry;
    auto fault = dorv::client::decodeScanLine(work, env, entry, error);
    if (fault != dorv::client::ScanLineFault::None) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeEntryLine)->Arg(0)->Arg(1)->ArgName("identity");

// Keeps each benchmark's mean real time per iteration for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pid_t daemonPid = startDaemon();
  if (daemonPid < 0) {
    std::fprintf(stderr, "could not start the fake daemon\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto decoded = reporter.times_.find("BM_ScanDecoded");
  auto raw = reporter.times_.find("BM_ScanRawBytes");
  if (decoded != reporter.times_.end() && raw != reporter.times_.end() && raw->second > 0) {
    std::printf("scan of %d entries: decoded %.2f ms, raw %.2f ms, ratio %.2f (target: at most 2)\n", kEntries,
                decoded->second, raw->second, decoded->second / raw->second);
  }

  // Heap held by one scan result, per entry.
  auto c = client();
  gCounting = true;
  int64_t before = gHeapBytes.load();
  auto r = c.Scan(0, 0);
  int64_t after = gHeapBytes.load();
  gCounting = false;
  if (r) {
    std::printf("memory held per entry: %.0f bytes (sizeof(HiddenEntry) %zu; target: at most 600)\n",
                static_cast<double>(after - before) / static_cast<double>(r->entries.size()),
                sizeof(dorv::client::HiddenEntry));
  }
  benchmark::Shutdown();
  ::kill(daemonPid, SIGKILL);
  ::waitpid(daemonPid, nullptr, 0);
  ::unlink(gSocketPath.c_str());
  ::rmdir(gSocketPath.substr(0, gSocketPath.rfind('/')).c_str());
  return 0;
}
