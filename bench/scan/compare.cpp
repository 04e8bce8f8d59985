// scan_compare SOCKET [RUNS] [FLOOR_TARGET]: alternates ravir's SCAN round trip with the floor
// scan and `lsof -nP +L1` (the general tool an admin would use otherwise) and prints the median
// time of each and the ratios (ravir / floor against FLOOR_TARGET, lsof / ravir against 10x). CPU time is printed too: on a busy machine
// wall time mostly measures waiting for a core, CPU time still measures the work.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/scan/floor.h"

namespace {

using Ms = std::chrono::duration<double, std::milli>;

// One SCAN 0 0 exchange: connect, send, read to the end line; returns the number of entries.
long ScanRoundTrip(const char* socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("scan_compare: connect");
    std::exit(1);
  }
  constexpr char kRequest[] = "SCAN 0 0\n";
  if (::write(fd, kRequest, sizeof kRequest - 1) < 0) std::exit(1);
  std::vector<char> buf(1 << 20);
  long lines = 0;
  bool ended = false;
  while (!ended) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    ended = std::string_view(buf.data(), static_cast<size_t>(n)).find("\"type\":\"end\"") !=
            std::string_view::npos;
  }
  ::close(fd);
  return lines - 1;
}

// The daemon's pid, from the credentials its listening socket recorded.
pid_t DaemonPid(const char* socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    cred.pid = 0;
  }
  ::close(fd);
  return cred.pid;
}

// User plus system CPU time of a process, all threads, in milliseconds.
double ProcessCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double OwnCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One run of lsof listing the deleted open files, its output thrown away; false when it cannot run.
bool RunLsof(double* cpu_ms = nullptr) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    ::execlp("lsof", "lsof", "-nP", "+L1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (cpu_ms != nullptr) {
    *cpu_ms = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_compare SOCKET [RUNS] [FLOOR_TARGET]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 11;
  const double floor_target = argc > 3 ? std::atof(argv[3]) : 1.0;
  std::vector<double> ravir_ms, floor_ms, ravir_cpu, floor_cpu, lsof_ms, lsof_cpu;
  bool lsof = RunLsof();
  const pid_t daemon = DaemonPid(argv[1]);
  long entries = 0;
  scan_bench::FloorCounts counts;
  ScanRoundTrip(argv[1]);  // warm caches on both sides equally
  scan_bench::FloorScan();
  for (int i = 0; i < runs; ++i) {
    double cpu = ProcessCpuMs(daemon);
    auto start = std::chrono::steady_clock::now();
    entries = ScanRoundTrip(argv[1]);
    ravir_ms.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    ravir_cpu.push_back(ProcessCpuMs(daemon) - cpu);
    cpu = OwnCpuMs();
    start = std::chrono::steady_clock::now();
    counts = scan_bench::FloorScan();
    floor_ms.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    floor_cpu.push_back(OwnCpuMs() - cpu);
    if (lsof) {
      start = std::chrono::steady_clock::now();
      double cpu_ms = 0;
      lsof = RunLsof(&cpu_ms);
      lsof_cpu.push_back(cpu_ms);
      lsof_ms.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    }
  }
  const double r = Median(ravir_ms), f = Median(floor_ms);
  std::printf("workload: %zu processes, %zu fds, %zu deleted files (ravir listed %ld)\n",
              counts.processes, counts.fds, counts.deleted, entries);
  std::printf("ravir SCAN round trip: median %.2f ms over %d runs\n", r, runs);
  std::printf("floor (single thread): median %.2f ms over %d runs\n", f, runs);
  std::printf("ratio ravir/floor: %.2fx (target: at most %.2fx)\n", r / f, floor_target);
  if (lsof && !lsof_ms.empty()) {
    const double l = Median(lsof_ms);
    std::printf("lsof -nP +L1: median %.2f ms over %zu runs\n", l, lsof_ms.size());
    std::printf("ratio lsof/ravir: %.1fx (target: at least 10x)\n", l / r);
  } else {
    std::printf("lsof -nP +L1: not run (lsof missing or failing)\n");
  }
  const double rc = Median(ravir_cpu), fc = Median(floor_cpu);
  std::printf("CPU time: ravir %.0f ms (both threads), floor %.0f ms; ravir's CPU / 2 cores vs "
              "floor: %.2fx\n",
              rc, fc, rc / 2 / fc);
  std::printf("CPU time ratios: ravir/floor %.2fx, lsof/ravir %.1fx (lsof %.0f ms)\n", rc / fc,
              lsof_cpu.empty() ? 0.0 : Median(lsof_cpu) / rc, lsof_cpu.empty() ? 0.0 : Median(lsof_cpu));
}
