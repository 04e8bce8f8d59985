// Place: a block set into a larger area with plain blanks, centred or aligned.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tui/text/scan.h"
#include "tui/text/style.h"
#include "tui/text/width.h"

namespace dorv::text {

namespace {

// Splits at '\n' only. A trailing newline yields a last empty line, and an empty block yields one
// empty line; each counts toward the block's height.
std::vector<std::string_view> splitLines(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = block.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(block.substr(start));
      return lines;
    }
    lines.push_back(block.substr(start, nl - start));
    start = nl + 1;
  }
}

// The part of the gap that goes before the block, rounded down: a gap of 7 at 0.5 gives 3, leaving
// 4 after. A position at or below 0 gives 0, and one at or above 1 gives the whole gap.
int share(int gap, double pos) {
  if (!(pos > 0)) return 0;  // also catches NaN
  if (pos >= 1) return gap;
  return static_cast<int>(std::floor(gap * pos));
}

}  // namespace

std::string Place(int width, int height, double hpos, double vpos, std::string_view block) {
  const std::vector<std::string_view> lines = splitLines(block);
  std::vector<int> cells(lines.size());
  int block_width = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    cells[i] = DisplayWidth(lines[i]);
    block_width = std::max(block_width, cells[i]);
  }
  const int block_height = static_cast<int>(lines.size());
  const bool widen = width > block_width;
  const bool heighten = height > block_height;
  // Neither dimension grows, so the block comes back byte for byte. An area smaller than the block
  // never cuts it.
  if (!widen && !heighten) return std::string(block);

  const int out_width = widen ? width : block_width;
  const int left = widen ? share(width - block_width, hpos) : 0;
  const int top = heighten ? share(height - block_height, vpos) : 0;
  // Bottom takes what top left, so top, block and bottom add up to height exactly.
  const int bottom = heighten ? height - block_height - top : 0;
  const std::string blank_line(static_cast<std::size_t>(out_width), ' ');

  std::string out;
  out.reserve(block.size() + static_cast<std::size_t>((out_width + 1) * (block_height + top + bottom)));
  bool first = true;
  // Separators go only between lines, so the result has no trailing newline.
  const auto newline = [&] {
    if (!first) out.push_back('\n');
    first = false;
  };
  for (int i = 0; i < top; ++i) {
    newline();
    out.append(blank_line);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    newline();
    if (widen) {
      out.append(static_cast<std::size_t>(left), ' ');
      // A broken escape at the end would swallow the blanks that follow it.
      if (lines[i].find('\x1b') == std::string_view::npos) {
        out.append(lines[i]);
      } else {
        out.append(DropBrokenEscapes(lines[i]));
      }
      // Right padding fills each line to out_width: with width 10, a 3-cell line and left of 3, it
      // adds 4 blanks.
      out.append(static_cast<std::size_t>(out_width - left - cells[i]), ' ');
    } else {
      // Only the height grows here. Lines keep their own widths, while the blank lines above and
      // below are block_width wide.
      out.append(lines[i]);
    }
  }
  for (int i = 0; i < bottom; ++i) {
    newline();
    out.append(blank_line);
  }
  return out;
}

}  // namespace dorv::text
