// Building table screens, feeding them scan results and keys, and reading their views as text.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tui/client/client.h"
#include "tui/text/width.h"
#include "tui/ui/table_screen.h"

namespace dorv::ui::testing {

inline client::HiddenEntry entry(int64_t pid, std::string comm, std::string path, int64_t size = 4096) {
  client::HiddenEntry e;
  e.PID = pid;
  e.FD = 3;
  e.Mode = "w";
  e.Size = size;
  e.UID = 0;
  e.User = "root";
  e.Comm = std::move(comm);
  e.Cmdline = "/usr/bin/" + e.Comm;
  e.Path = std::move(path);
  return e;
}

inline std::vector<client::HiddenEntry> numbered(int n) {
  std::vector<client::HiddenEntry> out;
  for (int i = 0; i < n; ++i) out.push_back(entry(1000 + i, "proc" + std::to_string(i), "/var/log/f" + std::to_string(i)));
  return out;
}

inline std::shared_ptr<TableScreen> newScreen(std::chrono::nanoseconds interval = std::chrono::seconds(5)) {
  auto client = std::make_shared<client::Client>();
  client->SocketPath = "/nonexistent/dorv-test.sock";
  auto s = std::dynamic_pointer_cast<TableScreen>(NewTableScreen(client, 0, 0, interval));
  s->Resize(200, 30);
  return s;
}

// The answer of the last scan the screen started, as its command would have brought it.
inline void scanned(TableScreen& s, std::vector<client::HiddenEntry> entries, int64_t total = 0) {
  s.Update(scanResultMsg{std::make_shared<const std::vector<client::HiddenEntry>>(std::move(entries)), total,
                         s.scanSeq()});
}

inline void scanFailed(TableScreen& s, const std::string& text) {
  s.Update(scanErrMsg{client::DorvError(text), s.scanSeq()});
}

inline Cmd press(TableScreen& s, const std::string& key) { return s.Update(term::KeyMsg{key}); }

// One key per character, as the terminal names them.
inline void type(TableScreen& s, const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    press(s, text.substr(i, n));
    i += n;
  }
}

inline std::vector<std::string> viewLines(Screen& s) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text::StripAnsi(s.View()));
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  std::string view = s.View();
  if (!view.empty() && view.back() == '\n') out.push_back("");
  return out;
}

// The view's lines as drawn, escape sequences kept; a final line feed would start an extra line.
inline std::vector<std::string> drawnLines(Screen& s) {
  std::vector<std::string> out;
  std::string view = s.View();
  size_t start = 0;
  for (;;) {
    size_t end = view.find('\n', start);
    out.push_back(view.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The status text without the status style's one blank of padding.
inline std::string statusLine(TableScreen& s) { return viewLines(s).at(1).substr(1); }

// The table's lines, from its header on.
inline std::vector<std::string> tableLines(TableScreen& s) {
  auto lines = viewLines(s);
  size_t header = 0;
  while (header < lines.size() && lines[header].rfind(" PID", 0) != 0) ++header;
  return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(header, lines.size())), lines.end());
}

// The PIDs of the rows the table holds, in order.
inline std::vector<int64_t> rowPids(const TableScreen& s) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < s.table().RowCount(); ++i) out.push_back(std::stoll(s.table().RowAt(i).at(0)));
  return out;
}

}  // namespace dorv::ui::testing
