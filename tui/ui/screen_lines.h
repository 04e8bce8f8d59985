// Fitting a screen's blocks to the terminal: one title line, a status block that yields room,
// and exactly as many lines as the terminal has, none wider than it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/text/style.h"

namespace dorv::ui {

// The lines of a rendered block.
std::vector<std::string> splitLines(std::string_view block);

// The line cut to width cells, escape sequences kept; as it is when width <= 0 or it fits.
std::string cutLine(std::string line, int width);

// A title bar of exactly one line: the text cut with the ellipsis to fit inside the style's
// padding, rendered in style at the width.
std::string titleBar(const text::Style& style, std::string_view title, int width);

// How many of the status block's wanted lines to draw when avail lines remain for the status and
// the body: the body keeps `comfortable` lines while the status can have one; on less room the
// status gives way to the body's `least` lines (the lines that show the cursor's row).
int statusLines(int wanted, int avail, int comfortable, int least);

// The lines joined by line feeds, exactly height of them: the last ones dropped or empty ones
// added. With height <= 0 (no size known yet) the lines are joined as they are.
std::string joinLines(std::vector<std::string> lines, int height);

}  // namespace dorv::ui
