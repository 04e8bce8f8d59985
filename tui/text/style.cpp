// Style: wrapping, filling, padding, colouring and the rounded border of a block of text.
#include "tui/text/style.h"

#include <algorithm>
#include <vector>

#include "tui/text/colour.h"
#include "tui/text/glyphs.h"
#include "tui/text/profile.h"
#include "tui/text/scan.h"
#include "tui/text/width.h"
#include "tui/text/wrap.h"

namespace dorv::text {

namespace {

// Ends every coloured line and every painted border piece, so no style leaks into the next line or
// into whatever is drawn beside the block.
constexpr std::string_view kReset = "\x1b[0m";

// Each tab becomes exactly four spaces, whatever column it sits at; Render calls this only when
// the text holds a tab.
std::string expandTabs(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\t') {
      // A tab would move the cursor by an amount the width count cannot know.
      out.append("    ");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Every inner reset is followed by the outer sequence, so styled text inside styled text
// returns to the outer colours instead of the terminal's defaults.
std::string colourLine(std::string_view line, std::string_view prefix) {
  std::string out;
  out.reserve(line.size() + prefix.size() * 2 + kReset.size());
  out.append(prefix);
  std::size_t i = 0;
  std::size_t copied = 0;
  while ((i = line.find('\x1b', i)) != std::string_view::npos) {
    const std::size_t len = EscapeLength(line, i);
    if (IsReset(line.substr(i, len))) {
      out.append(line.substr(copied, i + len - copied));
      copied = i + len;
      // The prefix is put back only when text follows the reset, so a line that ends with its own
      // reset gets no dangling prefix.
      if (copied < line.size()) out.append(prefix);
    }
    i += len;
  }
  // Text after the last reset is closed with kReset; when a reset already ends the line nothing
  // more is added, and an empty line gets just the prefix and a reset.
  if (copied < line.size()) {
    out.append(line.substr(copied));
    out.append(kReset);
  } else if (copied == 0) {
    out.append(kReset);
  }
  return out;
}

// Zero or a negative count gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(unit.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.append(unit);
  return out;
}

}  // namespace

// Each setter copies *this and changes one field, so a Style can be shared and chained without
// changing the original.
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}

Style Style::Reverse(bool on) const {
  Style s = *this;
  s.reverse_ = on;
  return s;
}

Style Style::Foreground(std::string colour) const {
  Style s = *this;
  s.fg_ = std::move(colour);
  return s;
}

Style Style::Background(std::string colour) const {
  Style s = *this;
  s.bg_ = std::move(colour);
  return s;
}

// Negative values are clamped to zero so the block width and blank-line sizes below never go
// negative.
Style Style::Padding(int vertical, int horizontal) const {
  Style s = *this;
  s.pad_v_ = std::max(0, vertical);
  s.pad_h_ = std::max(0, horizontal);
  return s;
}

// An empty colour draws the border without any escape sequence.
Style Style::RoundedBorder(std::string colour) const {
  Style s = *this;
  s.border_ = true;
  s.border_fg_ = std::move(colour);
  return s;
}

Style Style::Width(int width) const {
  Style s = *this;
  s.width_ = std::max(0, width);
  return s;
}

std::string Style::Render(std::string_view text) const {
  const ColorProfile profile = CurrentProfile();
  // An empty string means there was no tab; source then views the caller's text directly instead
  // of a copy.
  const std::string tabless = text.find('\t') == std::string_view::npos ? std::string() : expandTabs(text);
  const std::string_view source = tabless.empty() ? text : std::string_view(tabless);

  // A width too small for its own padding still leaves one cell for the text.
  const int inner = width_ > 0 ? std::max(1, width_ - 2 * pad_h_) : 0;
  std::vector<std::string> lines = Wrap(source, inner);
  // Each line must carry its own styles, since padding, fill and the border are appended to every
  // line separately below.
  CloseStylesPerLine(lines);

  std::vector<int> cells(lines.size());
  // fill_to starts at inner but grows to the widest line, so with no width every line is filled to
  // the widest one, and a two-cell character at inner 1 widens the block.
  int fill_to = inner;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    cells[i] = DisplayWidth(lines[i]);
    fill_to = std::max(fill_to, cells[i]);
  }
  const std::string side(static_cast<std::size_t>(pad_h_), ' ');
  const int block_width = fill_to + 2 * pad_h_;

  std::vector<std::string> block;
  block.reserve(lines.size() + 2 * static_cast<std::size_t>(pad_v_));
  const std::string blank_line(static_cast<std::size_t>(block_width), ' ');
  for (int i = 0; i < pad_v_; ++i) block.push_back(blank_line);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line;
    line.reserve(lines[i].size() + static_cast<std::size_t>(block_width));
    line.append(side);
    line.append(lines[i]);
    // The fill is counted in cells, not bytes, so multi-byte and wide text still lines up on the
    // right.
    line.append(static_cast<std::size_t>(fill_to - cells[i]), ' ');
    line.append(side);
    block.push_back(std::move(line));
  }
  for (int i = 0; i < pad_v_; ++i) block.push_back(blank_line);

  std::string prefix;
  // Ascii drops bold and reverse too; ColourSequence decides from the profile whether the colours
  // appear.
  if (bold_ && profile != ColorProfile::Ascii) prefix.append("\x1b[1m");
  if (reverse_ && profile != ColorProfile::Ascii) prefix.append("\x1b[7m");
  prefix.append(ColourSequence(fg_, false, profile));
  prefix.append(ColourSequence(bg_, true, profile));
  if (!prefix.empty()) {
    for (auto& line : block) {
      // A line can only be empty when block_width is zero.
      if (!line.empty()) line = colourLine(line, prefix);
    }
  }

  if (border_) {
    const std::string on = ColourSequence(border_fg_, false, profile);
    // An uncoloured border gets no reset after each piece.
    const std::string_view off = on.empty() ? std::string_view() : kReset;
    const auto paint = [&](std::string_view s) { return on + std::string(s) + std::string(off); };
    const Glyphs& g = CurrentGlyphs();
    const std::string side = paint(g.vertical);
    for (auto& line : block) line = side + line + side;
    // The top and bottom rules span block_width, the padded content, and the corners add the two
    // border columns.
    const std::string across = repeat(g.horizontal, block_width);
    block.insert(block.begin(), paint(std::string(g.top_left) + across + std::string(g.top_right)));
    block.push_back(paint(std::string(g.bottom_left) + across + std::string(g.bottom_right)));
  }

  std::string out;
  // Starts at the line count to leave room for the newline separators.
  std::size_t total = block.size();
  for (const auto& line : block) total += line.size();
  out.reserve(total);
  for (std::size_t i = 0; i < block.size(); ++i) {
    // Lines are joined with no trailing newline.
    if (i > 0) out.push_back('\n');
    out.append(block[i]);
  }
  return out;
}

}  // namespace dorv::text
