// Colour profile detection and the mapping of 256-colour indexes onto the 16 ANSI colours.
#include "tui/text/profile.h"

#include <gtest/gtest.h>

#include "tui/text/colour.h"

namespace dorv::text {
namespace {

struct DetectCase {
  const char* no_color;
  const char* term;
  const char* colorterm;
  ColorProfile want;
};

TEST(DetectProfile, Table) {
  const DetectCase cases[] = {
      {"", "xterm-256color", "", ColorProfile::Ansi256},
      {"", "screen-256color", "", ColorProfile::Ansi256},
      {"", "xterm", "truecolor", ColorProfile::Ansi256},
      {"", "xterm", "", ColorProfile::Ansi16},
      {"", "linux", "", ColorProfile::Ansi16},
      {"", "", "", ColorProfile::Ansi16},
      {"1", "xterm-256color", "truecolor", ColorProfile::NoColor},
      {"", "dumb", "truecolor", ColorProfile::Ascii},
      {"1", "dumb", "", ColorProfile::Ascii},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectProfile(c.no_color, c.term, c.colorterm), c.want)
        << "NO_COLOR=" << c.no_color << " TERM=" << c.term << " COLORTERM=" << c.colorterm;
  }
}

TEST(NearestAnsi16, PaletteColours) {
  const std::pair<int, int> cases[] = {
      {0, 0}, {9, 9}, {14, 14}, {15, 15},
      {16, 0},     // cube black
      {196, 9},    // pure red
      {203, 9},    // light red: the danger colour
      {51, 14},    // pure cyan
      {231, 15},   // cube white
      {235, 0},    // dark grey: the status bar
      {242, 8},    // mid grey: muted text
      {252, 7},    // light grey: status text
  };
  for (const auto& [index, want] : cases) EXPECT_EQ(NearestAnsi16(index), want) << index;
}

TEST(ColourSequence, Forms) {
  EXPECT_EQ(ColourSequence("14", false, ColorProfile::Ansi256), "\x1b[38;5;14m");
  EXPECT_EQ(ColourSequence("14", true, ColorProfile::Ansi256), "\x1b[48;5;14m");
  EXPECT_EQ(ColourSequence("1", false, ColorProfile::Ansi16), "\x1b[31m");
  EXPECT_EQ(ColourSequence("6", true, ColorProfile::Ansi16), "\x1b[46m");
  EXPECT_EQ(ColourSequence("14", false, ColorProfile::Ansi16), "\x1b[96m");
  EXPECT_EQ(ColourSequence("14", true, ColorProfile::Ansi16), "\x1b[106m");
  EXPECT_EQ(ColourSequence("14", false, ColorProfile::NoColor), "");
  EXPECT_EQ(ColourSequence("14", false, ColorProfile::Ascii), "");
}

}  // namespace
}  // namespace dorv::text
