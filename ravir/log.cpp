// Standard-error log with a lock, so concurrent workers write whole lines.
#include "ravir/log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace ravir {
namespace {
std::atomic<bool> g_enabled{false};
std::mutex g_mutex;
}  // namespace

void EnableLog(bool on) { g_enabled = on; }
bool LogEnabled() { return g_enabled; }

void LogLine(std::string_view text) {
  std::string line = "ravir: ";
  line.append(text);
  // A log line never spans lines, whatever a request or a path held.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line.push_back('\n');
  std::lock_guard lock(g_mutex);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace ravir
