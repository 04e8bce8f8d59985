// scan_floor: runs the floor scan once and prints what it found and how long it took.
#include <chrono>
#include <cstdio>

#include "bench/scan/floor.h"

int main() {
  const auto start = std::chrono::steady_clock::now();
  const auto counts = scan_bench::FloorScan();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("floor: %zu processes, %zu fds, %zu deleted files in %.2f ms\n", counts.processes,
              counts.fds, counts.deleted, took.count());
}
