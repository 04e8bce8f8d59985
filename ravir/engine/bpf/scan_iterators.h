// The scan's BPF iterators, loaded once for ravir's life: each scan reads their records afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ravir/engine/bpf/scan_record.h"

namespace ravir::bpf {

class ScanIterators {
 public:
  virtual ~ScanIterators() = default;
  // The records of every process (pid 0) or of one process's threads: fds, and with mappings also
  // the mapped files, each at least min_size long. A pid naming no process is an error.
  virtual std::expected<std::vector<ravir_scan_record>, std::string> Read(int64_t min_size, int pid,
                                                                          bool mappings) const = 0;
};

// The iterators, loaded on first use; the reason BPF cannot run here when they cannot load (the
// same reason on every later call: loading is tried once). Without BPF in the build, always that.
std::expected<const ScanIterators*, std::string> LoadedScanIterators();

}  // namespace ravir::bpf
