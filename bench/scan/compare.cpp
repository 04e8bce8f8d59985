// scan_compare SOCKET [RUNS]: alternates ravir's SCAN round trip with the floor scan and prints the
// median time of each and their ratio (ravir / floor).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_compare SOCKET [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 11;
  std::vector<double> ravir_ms, floor_ms;
  long entries = 0;
  scan_bench::FloorCounts counts;
  ScanRoundTrip(argv[1]);  // warm caches on both sides equally
  scan_bench::FloorScan();
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    entries = ScanRoundTrip(argv[1]);
    ravir_ms.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    counts = scan_bench::FloorScan();
    floor_ms.push_back(Ms(std::chrono::steady_clock::now() - start).count());
  }
  const double r = Median(ravir_ms), f = Median(floor_ms);
  std::printf("workload: %zu processes, %zu fds, %zu deleted files (ravir listed %ld)\n",
              counts.processes, counts.fds, counts.deleted, entries);
  std::printf("ravir SCAN round trip: median %.2f ms over %d runs\n", r, runs);
  std::printf("floor (single thread): median %.2f ms over %d runs\n", f, runs);
  std::printf("ratio ravir/floor: %.2fx (target: at most 1.00x)\n", r / f);
}
