// Lets full scans asked for at the same time share one walk of /proc.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "ravir/engine/proc/scan.h"

namespace ravir {

// A request waits for a walk that starts after it arrived, so no answer is older than its request;
// every request waiting meanwhile is served by that one walk. Hundreds of clients rescanning at
// once then cost a few walks instead of hundreds. Scans of one pid are cheap and run on their own.
class ScanCoalescer {
 public:
  std::expected<ScanResult, std::string> Scan(int64_t min_size, int pid);
  // The same without a copy: a full scan answers with the walk every waiting request shares
  // (files of every size, for ScanReplyWriter to select from); a pid scan with its own result.
  std::expected<std::shared_ptr<const ScanResult>, std::string> Shared(int64_t min_size, int pid);

 private:
  using Outcome = std::expected<ScanResult, std::string>;
  std::mutex mutex_;
  std::condition_variable done_;
  bool walking_ = false;
  uint64_t started_ = 0;   // walks begun
  uint64_t finished_ = 0;  // walks ended; last_ holds the newest outcome
  std::shared_ptr<const Outcome> last_;
};

}  // namespace ravir
