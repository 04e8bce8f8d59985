// Word wrapping of terminal text that may hold escape sequences and wide characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorv::text {

// Splits text at "\n" and wraps each line to at most `limit` cells: breaks at blanks (the blank
// at a break is dropped) and after hyphens; a word longer than the line is broken. Escape
// sequences count zero. A limit of zero or less only splits at "\n".
std::vector<std::string> Wrap(std::string_view text, int limit);

// Makes every line stand alone: a style still open at the end of a line is closed there with
// "\x1b[0m" and opened again at the start of the next, so no style runs across "\n".
void CloseStylesPerLine(std::vector<std::string>& lines);

}  // namespace dorv::text
