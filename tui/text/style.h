// Styled text: a Style value renders a string with colours, bold, padding, a border and a width.
#pragma once

#include <string>
#include <string_view>

namespace dorv::text {

// A value; every setter returns a changed copy. Colours are ANSI 256-colour indexes as
// decimal strings ("14"); an empty string means no colour.
class Style {
 public:
  Style Bold(bool on = true) const;
  // Swaps foreground and background; needs no colour, so it marks things under NO_COLOR too.
  Style Reverse(bool on = true) const;
  Style Foreground(std::string colour) const;
  Style Background(std::string colour) const;
  Style Padding(int vertical, int horizontal) const;
  Style RoundedBorder(std::string colour) const;
  // Counts the padding, not the border; zero or less means no width.
  Style Width(int width) const;

  // Wraps to width - horizontal padding, fills lines to the width, pads, colours every line
  // (text, padding and fill take the background), then draws the border outside.
  std::string Render(std::string_view text) const;

  int width() const { return width_; }

 private:
  bool bold_ = false;
  bool reverse_ = false;
  std::string fg_;
  std::string bg_;
  int pad_v_ = 0;
  int pad_h_ = 0;
  bool border_ = false;
  std::string border_fg_;
  int width_ = 0;
};

// Places a block in a width x height area; hpos and vpos from 0 (left/top) to 1 (right/bottom).
// Adds nothing on an axis where the block is already as large or larger.
std::string Place(int width, int height, double hpos, double vpos, std::string_view block);

}  // namespace dorv::text
