// Greedy word wrapping that counts display cells and carries escape sequences along.
#include "tui/text/wrap.h"

#include <algorithm>

#include "tui/text/scan.h"

namespace dorv::text {

namespace {

class LineWrapper {
 public:
  LineWrapper(int limit, std::vector<std::string>& out) : limit_(limit), out_(out) {}

  void Feed(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '\x1b') {
        const std::size_t len = EscapeLength(s, i);
        const std::string_view seq = s.substr(i, len);
        // A broken sequence would swallow the fill and padding appended after it.
        if (IsCompleteEscape(seq)) word_.append(seq);
        i += len;
      } else if (c == ' ') {
        flushWord();
        space_.push_back(' ');
        ++space_cells_;
        ++i;
      } else {
        const Glyph g = NextGlyph(s, i);
        addGlyph(s.substr(i, g.bytes), g.cells);
        i += g.bytes;
        if (c == '-') flushWord();
      }
    }
  }

  void Finish() {
    flushWord();
    // Blanks that end a line stay, as far as they fit: they may be meant as a gap before
    // whatever is drawn next to the block.
    const int room = limit_ - line_cells_;
    if (space_cells_ > 0 && room > 0) line_.append(std::string(static_cast<std::size_t>(std::min(room, space_cells_)), ' '));
    out_.push_back(std::move(line_));
  }

 private:
  void addGlyph(std::string_view bytes, int cells) {
    if (word_cells_ > 0 && word_cells_ + cells > limit_) {
      // The word can never fit one line: what there is of it becomes a line of its own.
      if (line_cells_ > 0 || !line_.empty()) emitLine();
      space_.clear();
      space_cells_ = 0;
      out_.push_back(std::move(word_));
      word_.clear();
      word_cells_ = 0;
    }
    word_.append(bytes);
    word_cells_ += cells;
  }

  void flushWord() {
    if (word_.empty()) return;
    if (line_cells_ + space_cells_ + word_cells_ > limit_) {
      if (word_cells_ == 0) {
        // Only escape sequences: they take no room, so they end this line rather than start
        // an empty one; the blanks before them wait for the next word.
        line_.append(word_);
        word_.clear();
        return;
      }
      // Blanks that led into a break are dropped, indentation too when it leaves no room.
      if (line_cells_ > 0) emitLine();
    } else {
      line_.append(space_);
      line_cells_ += space_cells_;
    }
    space_.clear();
    space_cells_ = 0;
    line_.append(word_);
    line_cells_ += word_cells_;
    word_.clear();
    word_cells_ = 0;
  }

  void emitLine() {
    out_.push_back(std::move(line_));
    line_.clear();
    line_cells_ = 0;
  }

  int limit_;
  std::vector<std::string>& out_;
  std::string line_;
  int line_cells_ = 0;
  std::string word_;
  int word_cells_ = 0;
  std::string space_;
  int space_cells_ = 0;
};

}  // namespace

std::vector<std::string> Wrap(std::string_view text, int limit) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (limit <= 0) {
      out.emplace_back(line);
    } else {
      LineWrapper w(limit, out);
      w.Feed(line);
      w.Finish();
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void CloseStylesPerLine(std::vector<std::string>& lines) {
  std::string open;  // the SGR sequences in force since the last reset
  for (auto& line : lines) {
    const bool had_escape = line.find('\x1b') != std::string::npos;
    if (!had_escape && open.empty()) continue;
    std::string carried = open;
    std::size_t i = 0;
    while ((i = line.find('\x1b', i)) != std::string::npos) {
      const std::size_t len = EscapeLength(line, i);
      const std::string_view seq = std::string_view(line).substr(i, len);
      if (IsReset(seq)) {
        open.clear();
      } else if (IsSgr(seq)) {
        open.append(seq);
      }
      i += len;
    }
    if (!carried.empty()) line.insert(0, carried);
    if (!open.empty()) line.append("\x1b[0m");
  }
}

}  // namespace dorv::text
