// Line-diffing renderer: cursor positioning, erase and rewrite for each changed row.
#include "tui/term/renderer.h"

#include <fmt/format.h>

#include <algorithm>

#include "tui/text/width.h"

namespace dorv::term {
namespace {

// The view's lines, without the line feeds and a carriage return before them.
std::vector<std::string_view> SplitLines(std::string_view view) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = view.find('\n', start);
    std::string_view line = view.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

void Renderer::Resize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  full_ = true;
}

std::string Renderer::Render(std::string_view view) {
  std::vector<std::string_view> lines = SplitLines(view);
  std::size_t rows = static_cast<std::size_t>(height_);
  std::size_t skip = lines.size() > rows ? lines.size() - rows : 0;

  std::string out;
  if (full_) {
    out = "\x1b[0m\x1b[H\x1b[2J";
    shown_.assign(rows, std::string());
    source_.assign(rows, std::string());
  }
  for (std::size_t row = 0; row < rows; ++row) {
    std::size_t i = skip + row;
    std::string_view source = i < lines.size() ? lines[i] : std::string_view();
    if (source == source_[row]) continue;  // cutting the same text gives the same row
    source_[row].assign(source);
    std::string line = text::Truncate(source, width_);
    if (line == shown_[row]) continue;  // after a clear, every row starts out empty
    // Erase before writing: erasing after a line that fills the row would take its last cell.
    fmt::format_to(std::back_inserter(out), "\x1b[{};1H\x1b[2K", row + 1);
    if (!line.empty()) {
      out += line;
      out += "\x1b[0m";
    }
    shown_[row] = std::move(line);
  }
  full_ = false;
  return out;
}

}  // namespace dorv::term
