// Display width, cutting to a width and removing escape sequences.
#include "tui/text/width.h"

#include "tui/text/scan.h"

namespace dorv::text {

int DisplayWidth(std::string_view s) {
  const auto printable = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f; };
  int widest = 0;
  int cells = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      if (cells > widest) widest = cells;
      cells = 0;
      ++i;
      continue;
    }
    if (c == '\x1b') {
      i += EscapeLength(s, i);
      continue;
    }
    // A run of plain ASCII is a cell a byte; its last byte may begin a cluster with what follows.
    std::size_t j = i;
    while (j < n && printable(s[j])) ++j;
    if (j > i && j < n && static_cast<unsigned char>(s[j]) >= 0x80) --j;
    if (j > i) {
      cells += static_cast<int>(j - i);
      i = j;
      continue;
    }
    const Glyph g = NextGlyph(s, i);
    cells += g.cells;
    i += g.bytes;
  }
  return cells > widest ? cells : widest;
}

std::string Truncate(std::string_view line, int width, std::string_view tail) {
  if (DisplayWidth(line) <= width) return std::string(line);
  if (width <= 0) return {};
  const int tail_cells = DisplayWidth(tail);
  if (tail_cells > width) return Truncate(tail, width);
  const int limit = width - tail_cells;

  std::string out;
  out.reserve(line.size());
  bool styled = false;
  // Whole escapes are held back until a character after them is kept, so none dangles past the
  // cut; broken ones are left out, as they would swallow what follows them.
  std::string pending;
  bool pending_styled = false;
  int cells = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      const std::size_t len = EscapeLength(line, i);
      const std::string_view seq = line.substr(i, len);
      if (pending.empty()) pending_styled = styled;
      if (IsCompleteEscape(seq)) pending.append(seq);
      if (IsReset(seq)) {
        pending_styled = false;
      } else if (IsSgr(seq)) {
        pending_styled = true;
      }
      i += len;
      continue;
    }
    const Glyph g = NextGlyph(line, i);
    if (StartsWithJoiner(line, i)) {
      // A mark or selector left alone after an escape or control: once what stood between is
      // left out, it would join the character kept before it and could make it an emoji two
      // cells wide. It draws nothing of its own, so it goes.
      i += g.bytes;
      continue;
    }
    if (cells + g.cells > limit) break;
    if (!pending.empty() || pending_styled != styled) {
      out.append(pending);
      pending.clear();
      styled = pending_styled;
    }
    cells += g.cells;
    out.append(line.substr(i, g.bytes));
    i += g.bytes;
  }
  out.append(tail);
  if (styled) out.append("\x1b[0m");
  return out;
}

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto next = s.find('\x1b', i);
    if (next == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, next - i));
    i = next + EscapeLength(s, next);
  }
  return out;
}

}  // namespace dorv::text
