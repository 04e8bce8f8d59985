// Standard-error log written by its own thread from a bounded queue, so no worker ever waits on it.
#include "ravir/log.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "ravir/json_writer.h"

namespace ravir {
namespace {

constexpr size_t kMaxQueuedLines = 4096;

// Never destroyed: the writer thread may still be inside write() while the process exits.
struct LogState {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<std::string> lines;
  bool writing = false;  // the writer holds a line it took from the queue
  uint64_t dropped = 0;
  uint64_t dropped_reported = 0;
  bool writer_started = false;
  bool writer_failed = false;
};

LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

std::atomic<bool> g_enabled{false};

void WriteAll(std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Writer() {
  LogState& s = State();
  std::unique_lock lock(s.mutex);
  while (true) {
    s.wake.wait(lock, [&] { return !s.lines.empty(); });
    std::string line = std::move(s.lines.front());
    s.lines.pop_front();
    std::string note;
    if (s.dropped != s.dropped_reported) {
      note = fmt::format("ravir: {} log lines dropped: the log did not take them in time\n",
                         s.dropped - s.dropped_reported);
      s.dropped_reported = s.dropped;
    }
    s.writing = true;
    lock.unlock();
    if (!note.empty()) WriteAll(note);
    WriteAll(line);
    lock.lock();
    s.writing = false;
    if (s.lines.empty()) s.drained.notify_all();
  }
}

// Called with the lock held.
bool EnsureWriter(LogState& s) {
  if (s.writer_started) return true;
  if (s.writer_failed) return false;
  try {
    std::thread(Writer).detach();
    s.writer_started = true;
  } catch (const std::exception&) {
    s.writer_failed = true;  // every line is then dropped and counted
  }
  return s.writer_started;
}

void AppendControlEscape(std::string& out, unsigned c) {
  switch (c) {
    case '\b': out.append("\\b"); break;
    case '\f': out.append("\\f"); break;
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    default: out.append(fmt::format("\\u{:04x}", c));
  }
}

}  // namespace

void EnableLog(bool on) { g_enabled = on; }
bool LogEnabled() { return g_enabled; }

std::string EscapeForLog(std::string_view text) {
  // The reply writer's escaping repairs UTF-8 and escapes C0; the log also escapes DEL and C1,
  // which a terminal would act on, and keeps quotes and backslashes as they are.
  std::string json;
  AppendJsonString(json, text);
  std::string_view body(json);
  body.remove_prefix(1);
  body.remove_suffix(1);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\\' && i + 1 < body.size() && (body[i + 1] == '"' || body[i + 1] == '\\')) {
      out.push_back(body[++i]);
    } else if (c == 0x7f) {
      AppendControlEscape(out, c);
    } else if (c == 0xC2 && i + 1 < body.size() && static_cast<unsigned char>(body[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(body[i + 1]) <= 0x9f) {
      AppendControlEscape(out, static_cast<unsigned char>(body[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void LogLine(std::string_view text) {
  std::string line = "ravir: " + EscapeForLog(text) + "\n";
  LogState& s = State();
  {
    std::lock_guard lock(s.mutex);
    if (!EnsureWriter(s) || s.lines.size() >= kMaxQueuedLines) {
      ++s.dropped;
      return;
    }
    s.lines.push_back(std::move(line));
  }
  s.wake.notify_one();
}

void FlushLog(std::chrono::milliseconds limit) {
  LogState& s = State();
  std::unique_lock lock(s.mutex);
  if (!s.writer_started) return;
  s.drained.wait_for(lock, limit, [&] { return s.lines.empty() && !s.writing; });
}

uint64_t DroppedLogLines() {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  return s.dropped;
}

}  // namespace ravir
