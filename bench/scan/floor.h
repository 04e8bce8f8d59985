// The least work any scan for deleted-but-open files must do, single-threaded: the yardstick.
#pragma once

#include <cstddef>

namespace scan_bench {

struct FloorCounts {
  size_t processes = 0;
  size_t fds = 0;
  size_t deleted = 0;  // regular files with no link left
};

// getdents64 on /proc and on each /proc/PID/fd, readlinkat on each fd, fstatat on the fds whose
// link says "(deleted)"; nothing else.
FloorCounts FloorScan();

}  // namespace scan_bench
