// A tiny terminal for tests: applies the sequences the renderer writes and shows the rows that result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/text/width.h"

namespace dorv::term::testing {

// One string per cell: an empty string is a blank and "\x01" is the right half of a two-cell
// glyph; row_ and col_ are the zero-based cursor.
class VirtualScreen {
 public:
  VirtualScreen(int width, int height) { Resize(width, height); }

  void Resize(int width, int height) {
    width_ = width;
    height_ = height;
    // Refilling every cell also clears the screen, which the "2J" handler relies on; the cursor
    // stays where it was.
    cells_.assign(static_cast<std::size_t>(height), std::vector<std::string>(static_cast<std::size_t>(width)));
  }

  // Cursor position, erase line/screen and text; every other sequence is skipped.
  void Apply(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
        // A CSI cut off at the end of the input ends the call and is not kept for the next Apply.
        if (j >= bytes.size()) return;
        Csi(bytes.substr(i + 2, j - i - 2), bytes[j]);
        i = j + 1;
        continue;
      }
      std::size_t len = 1;
      // The length comes from the lead byte alone, so a stray continuation byte, or an ESC not
      // followed by '[', is put as a one-byte glyph.
      auto lead = static_cast<unsigned char>(bytes[i]);
      if (lead >= 0xf0) len = 4;
      else if (lead >= 0xe0) len = 3;
      else if (lead >= 0xc0) len = 2;
      Put(std::string(bytes.substr(i, len)));
      i += len;
    }
  }

  // Row `r` as text, trailing blanks removed.
  std::string Row(int r) const {
    std::string s;
    // The placeholder prints nothing because the wide glyph before it already fills both columns.
    for (const auto& c : cells_[static_cast<std::size_t>(r)]) s += c.empty() ? " " : c == "\x01" ? "" : c;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (int r = 0; r < height_; ++r) rows.push_back(Row(r));
    return rows;
  }

 private:
  void Csi(std::string_view params, char final) {
    if (!params.empty() && params[0] == '?') return;
    if (final == 'H') {
      // No parameters sends the cursor home; "5;10" gives row_ 4 and col_ 9.
      int row = 1, col = 1;
      auto semi = params.find(';');
      if (!params.empty()) row = std::stoi(std::string(params.substr(0, semi)));
      if (semi != std::string_view::npos) col = std::stoi(std::string(params.substr(semi + 1)));
      row_ = row - 1;
      col_ = col - 1;
    } else if (final == 'K' && params == "2") {
      if (row_ < height_) cells_[static_cast<std::size_t>(row_)].assign(static_cast<std::size_t>(width_), "");
    } else if (final == 'J' && params == "2") {
      Resize(width_, height_);
    }
  }

  void Put(std::string glyph) {
    int w = text::DisplayWidth(glyph);
    // A glyph that does not fit whole is dropped, not clipped, and the cursor stays; at width 4
    // with col_ 3, a two-cell glyph would need 5 columns.
    if (row_ >= height_ || col_ + w > width_) {
      overflow_ = true;
      return;
    }
    cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(col_)] = glyph;
    if (w == 2) cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(col_ + 1)] = "\x01";
    // A zero-width glyph leaves col_ alone, so the next glyph overwrites its cell.
    col_ += w;
  }

 public:
  // Text was written past the right edge or below the last row.
  bool overflow_ = false;

 private:
  int width_ = 0, height_ = 0, row_ = 0, col_ = 0;
  std::vector<std::vector<std::string>> cells_;
};

}  // namespace dorv::term::testing
