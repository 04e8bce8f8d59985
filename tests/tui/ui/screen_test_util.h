// Helpers shared by the screen tests: running the commands a screen returns, reading its picture.
#pragma once

#include <any>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tui/client/client.h"
#include "tui/text/width.h"
#include "tui/ui/app.h"

namespace dorv::ui::testing {

// A held file with the fields every screen shows; a test sets the others it needs.
inline client::HiddenEntry heldFile(int64_t pid, int64_t fd, std::string comm, std::string path) {
  client::HiddenEntry e;
  e.PID = pid;
  e.FD = fd;
  e.Comm = std::move(comm);
  e.Path = std::move(path);
  return e;
}

// The message of a task command, run here on the test's thread.
inline Msg runTask(const Cmd& cmd) {
  if (cmd.kind() != Cmd::Kind::Task) return {};
  return cmd.fn()();
}

// The pop a command asks for, if it asks for one.
inline std::optional<popMsg> popOf(const Cmd& cmd) {
  const Msg m = runTask(cmd);
  if (const auto* p = std::any_cast<popMsg>(&m)) return *p;
  return std::nullopt;
}

// The boolean a confirmation answers with; nullopt when the command is no pop with a boolean.
inline std::optional<bool> answerOf(const Cmd& cmd) {
  const auto pop = popOf(cmd);
  if (!pop || !pop->result) return std::nullopt;
  if (const auto* b = std::any_cast<bool>(&*pop->result)) return *b;
  return std::nullopt;
}

inline ScreenPtr pushedOf(const Cmd& cmd) {
  const Msg m = runTask(cmd);
  if (const auto* p = std::any_cast<pushMsg>(&m)) return p->screen;
  return nullptr;
}

inline std::vector<std::string> plainLines(const std::string& view) {
  std::vector<std::string> lines;
  const std::string plain = text::StripAnsi(view);
  std::size_t start = 0;
  for (;;) {
    const auto nl = plain.find('\n', start);
    lines.push_back(plain.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// The lines inside a bordered box, without border, padding or trailing blanks.
inline std::vector<std::string> boxContent(const std::string& view) {
  std::vector<std::string> out;
  for (const auto& line : plainLines(view)) {
    const auto left = line.find("│");
    const auto right = line.rfind("│");
    if (left == std::string::npos || right == left) continue;
    std::string inner = line.substr(left + 3, right - left - 3);
    if (inner.starts_with("  ")) inner.erase(0, 2);
    while (!inner.empty() && inner.back() == ' ') inner.pop_back();
    out.push_back(inner);
  }
  // The padding's blank lines above and below.
  if (!out.empty() && out.front().empty()) out.erase(out.begin());
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The outer width of the first bordered box in the picture.
inline int boxWidth(const std::string& view) {
  for (const auto& line : plainLines(view)) {
    const auto l = line.find("╭");
    const auto r = line.find("╮");
    if (l != std::string::npos && r != std::string::npos) return text::DisplayWidth(line.substr(l, r + 3 - l));
  }
  return 0;
}

inline void useTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

}  // namespace dorv::ui::testing
