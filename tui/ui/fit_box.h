// A bordered box made to fit the terminal: long parts are cut to fewer lines ending in an
// ellipsis, and the least important parts give way first, so the view is never taller or wider
// than the terminal and what matters most (a title, the keys that answer) stays in sight.
#pragma once

#include <string>
#include <vector>

#include "tui/text/style.h"

namespace dorv::ui {

struct BoxPart {
  BoxPart(std::string text, int priority = 0, int maxLines = 0, std::string label = {})
      : text(std::move(text)), priority(priority), maxLines(maxLines), label(std::move(label)) {}

  std::string text;   // may hold styles and "\n"; wrapped to the box
  int priority;       // parts of lower priority are cut first, then dropped; a blank line is 0
  int maxLines;       // a bound on the wrapped lines even with room to spare; 0 for none
  std::string label;  // drawn before the first line; the text wraps beside it, later lines indented
};

// The box style's width (padding counted, border not) for a terminal `width` wide: width - 8, at
// most maxWidth, while that leaves room to read; on narrower terminals as much as the border
// leaves, so the box never overflows the terminal.
int FittedBoxWidth(int width, int maxWidth);

// The parts one under another in `style` (a bordered, padded style), at most `maxWidth` wide,
// placed in the centre of a width x height area: exactly height lines when height > 0.
std::string FitBox(const text::Style& style, int maxWidth, int width, int height, const std::vector<BoxPart>& parts);

}  // namespace dorv::ui
