// Cutting blocks to the terminal's width and height for the screens that fill it.
#include "tui/ui/screen_lines.h"

#include <algorithm>

#include "tui/text/glyphs.h"
#include "tui/text/width.h"

namespace dorv::ui {

std::vector<std::string> splitLines(std::string_view block) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) {
      out.emplace_back(block.substr(start));
      return out;
    }
    out.emplace_back(block.substr(start, end - start));
    start = end + 1;
  }
}

std::string cutLine(std::string line, int width) {
  if (width <= 0 || text::DisplayWidth(line) <= width) return line;
  return text::Truncate(line, width);
}

std::string titleBar(const text::Style& style, std::string_view title, int width) {
  if (width <= 0) return style.Render(title);
  // The header style pads one blank on each side; a longer title would wrap onto a second line.
  std::string fitted = text::Truncate(title, std::max(width - 2, 1), text::CurrentGlyphs().ellipsis);
  std::vector<std::string> lines = splitLines(style.Width(width).Render(fitted));
  return cutLine(std::move(lines.front()), width);
}

int statusLines(int wanted, int avail, int comfortable, int least) {
  int room = avail - comfortable;
  if (room < 1) room = avail - least;
  return std::clamp(wanted, 0, std::max(room, 0));
}

std::string joinLines(std::vector<std::string> lines, int height) {
  if (height > 0) lines.resize(static_cast<size_t>(height));
  std::string out;
  size_t total = lines.size();
  for (const std::string& line : lines) total += line.size();
  out.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace dorv::ui
