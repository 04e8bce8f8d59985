// Single-flight scans per pid: one walker, everyone else waits for the walk that serves them.
#include "ravir/engine/proc/scan_coalescer.h"

#include <climits>

namespace ravir {

std::expected<ScanResult, std::string> ScanCoalescer::Scan(int64_t min_size, int pid) {
  auto shared = Shared(pid);
  if (!shared) return std::unexpected(shared.error());
  return SelectBySize(**shared, min_size);
}

std::expected<std::shared_ptr<const ScanResult>, std::string> ScanCoalescer::Shared(int pid) {
  std::shared_ptr<const Outcome> outcome;
  {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[pid];
    ++slot.users;
    auto leave = [&] {
      if (--slot.users == 0) slots_.erase(pid);
    };
    // A walk already under way may have read /proc before this request came: wait for the next.
    const uint64_t needed = slot.started + 1;
    while (slot.finished < needed) {
      if (slot.walking) {
        done_.wait(lock);
        continue;
      }
      slot.walking = true;
      const uint64_t mine = ++slot.started;
      lock.unlock();
      std::shared_ptr<const Outcome> walked;
      try {
        walked = std::make_shared<const Outcome>(ScanHiddenFiles(INT64_MIN, pid));
      } catch (...) {
        // Out of memory: the requests waiting for this walk start their own.
        lock.lock();
        slot.walking = false;
        leave();
        done_.notify_all();
        throw;
      }
      lock.lock();
      slot.last = std::move(walked);
      slot.finished = mine;
      slot.walking = false;
      done_.notify_all();
    }
    outcome = slot.last;
    leave();
  }
  if (!*outcome) return std::unexpected(outcome->error());
  return std::shared_ptr<const ScanResult>(outcome, &outcome->value());
}

}  // namespace ravir
