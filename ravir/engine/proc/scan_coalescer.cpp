// Single-flight full scans: one walker, everyone else waits for the walk that serves them.
#include "ravir/engine/proc/scan_coalescer.h"

#include <climits>

namespace ravir {

std::expected<ScanResult, std::string> ScanCoalescer::Scan(int64_t min_size, int pid) {
  auto shared = Shared(min_size, pid);
  if (!shared) return std::unexpected(shared.error());
  return SelectBySize(**shared, min_size);
}

std::expected<std::shared_ptr<const ScanResult>, std::string> ScanCoalescer::Shared(int64_t min_size,
                                                                                   int pid) {
  if (pid != 0) {
    auto own = ScanHiddenFiles(min_size, pid);
    if (!own) return std::unexpected(own.error());
    return std::make_shared<const ScanResult>(std::move(*own));
  }
  std::shared_ptr<const Outcome> outcome;
  {
    std::unique_lock lock(mutex_);
    // A walk already under way may have read /proc before this request came: wait for the next.
    const uint64_t needed = started_ + 1;
    while (finished_ < needed) {
      if (walking_) {
        done_.wait(lock);
        continue;
      }
      walking_ = true;
      const uint64_t mine = ++started_;
      lock.unlock();
      auto walked = std::make_shared<const Outcome>(ScanHiddenFiles(INT64_MIN, 0));
      lock.lock();
      last_ = std::move(walked);
      finished_ = mine;
      walking_ = false;
      done_.notify_all();
    }
    outcome = last_;
  }
  if (!*outcome) return std::unexpected(outcome->error());
  return std::shared_ptr<const ScanResult>(outcome, &outcome->value());
}

}  // namespace ravir
