// The daemon's log: one line per start, stop, refused peer and action, on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ravir {

// Logging is off until enabled (ravir --foreground); lines from different threads never mix.
// Lines are written by a thread of their own: a log that blocks (a stopped terminal, a full
// pipe) never holds the thread that logs. Lines that do not fit the queue meanwhile are dropped
// and counted, and the count is logged once the log takes lines again.
void EnableLog(bool on);
bool LogEnabled();
void LogLine(std::string_view text);

// Waits up to limit for the lines queued so far to be written; for the last lines at exit.
void FlushLog(std::chrono::milliseconds limit);

// Lines dropped so far because the log did not take them.
uint64_t DroppedLogLines();

// text as one printable log line: control characters (C0, DEL, C1) escaped as JSON escapes them
// ("\n", "\u001b", ...), bytes that are not UTF-8 replaced by U+FFFD.
std::string EscapeForLog(std::string_view text);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  if (LogEnabled()) LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ravir
