// Runs a scan's independent parts side by side, on as many threads as the system will start.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace ravir {

// Runs every job and returns when all have run: the first on this thread, the others on threads
// of their own. A job whose thread cannot be started (the process or user is at its limit) runs
// here after the first, so a scan is slower then, never incomplete.
inline void RunJobs(const std::vector<std::function<void()>>& jobs) {
  std::vector<std::thread> started;
  std::vector<const std::function<void()>*> here;
  for (size_t i = 1; i < jobs.size(); ++i) {
    try {
      started.emplace_back(jobs[i]);
    } catch (const std::system_error&) {
      here.push_back(&jobs[i]);
    }
  }
  if (!jobs.empty()) jobs[0]();
  for (const auto* job : here) (*job)();
  for (auto& t : started) t.join();
}

}  // namespace ravir
