// The scan's BPF iterators, loaded once for ravir's life: each scan walks them afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "ravir/engine/bpf/scan_record.h"

namespace ravir::bpf {

enum class ScanWalk { kDescriptors, kMappings };

// Takes the records of a walk a chunk at a time, as the kernel writes them: a process's records
// come together, in the order the kernel visits its threads, but may be split between chunks.
using RecordSink = std::function<void(std::span<const ravir_scan_record>)>;

class ScanIterators {
 public:
  virtual ~ScanIterators() = default;
  // Sets the minimum size both walks filter on; scans take turns, each holding the lock for its
  // walks.
  virtual std::expected<std::unique_lock<std::mutex>, std::string> StartScan(int64_t min_size) const = 0;
  // One walk of a started scan, over every process (pid 0) or one process's threads: its fds or
  // its mapped files. The two walks may run at once on two threads. A pid naming no process is
  // an error.
  virtual std::expected<void, std::string> Walk(ScanWalk walk, int pid, const RecordSink& sink) const = 0;
};

// The iterators, loaded on first use; the reason BPF cannot run here when they cannot load (the
// same reason on every later call: loading is tried once). Without BPF in the build, always that.
std::expected<const ScanIterators*, std::string> LoadedScanIterators();

}  // namespace ravir::bpf
