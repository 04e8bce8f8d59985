// Lets scans asked for at the same time share one walk of /proc and one result.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ravir/engine/proc/scan.h"

namespace ravir {

// A request waits for a walk that starts after it arrived, so no answer is older than its request;
// every request for the same pid (0: all processes) waiting meanwhile is served by that one walk
// and shares its result. Hundreds of clients rescanning at once then cost a few walks and one
// result instead of hundreds. A result is kept only while requests still take it.
class ScanCoalescer {
 public:
  std::expected<ScanResult, std::string> Scan(int64_t min_size, int pid);
  // The same without a copy: the walk's result, files of every size, for ScanReplyWriter to
  // select from.
  std::expected<std::shared_ptr<const ScanResult>, std::string> Shared(int pid);

 private:
  using Outcome = std::expected<ScanResult, std::string>;
  struct Slot {
    bool walking = false;
    uint64_t started = 0;   // walks begun
    uint64_t finished = 0;  // walks ended; last holds the newest outcome
    std::shared_ptr<const Outcome> last;
    int users = 0;  // requests in Shared for this pid
  };
  std::mutex mutex_;
  std::condition_variable done_;
  std::unordered_map<int, Slot> slots_;  // by pid; references stay valid while others come and go
};

}  // namespace ravir
