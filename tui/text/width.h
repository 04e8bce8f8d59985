// Display width, cutting and escape-sequence handling for terminal text.
#pragma once

#include <string>
#include <string_view>

namespace dorv::text {

// Cells the text takes on a terminal, counted by grapheme cluster: escape sequences count zero,
// wide characters and emoji two, combining marks nothing. For multi-line text, the widest line.
int DisplayWidth(std::string_view s);

// Cuts a line to at most `width` cells, keeping escape sequences and never splitting a cluster;
// when anything was cut and `tail` is not empty, the tail ends the result within the width
// (CurrentGlyphs().ellipsis for table cells).
std::string Truncate(std::string_view line, int width, std::string_view tail = "");

// The text with every escape sequence removed.
std::string StripAnsi(std::string_view s);

}  // namespace dorv::text
