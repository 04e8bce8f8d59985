// The daemon's log: one line per start, stop, refused peer and action, on standard error.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace ravir {

// Logging is off until enabled (ravir --foreground); lines from different threads never mix.
void EnableLog(bool on);
bool LogEnabled();
void LogLine(std::string_view text);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  if (LogEnabled()) LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ravir
