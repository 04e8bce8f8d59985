// Colour escape sequences and the mapping of 256-colour indexes onto the 16 ANSI colours.
#include "tui/text/colour.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace dorv::text {

namespace {

// Red, green and blue channels, each from 0 to 255.
struct Rgb {
  int r, g, b;
};

// The xterm defaults, the palette most terminals start from.
constexpr std::array<Rgb, 16> kAnsi16 = {{
    {0, 0, 0}, {128, 0, 0}, {0, 128, 0}, {128, 128, 0},
    {0, 0, 128}, {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
    {128, 128, 128}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
    {0, 0, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};

// Turns an index from 0 to 255 into its RGB value: 0 to 15 from the table, 16 to 231 from a 6x6x6
// cube, 232 to 255 from a grey ramp.
Rgb rgbOf(int index) {
  if (index < 16) return kAnsi16[static_cast<std::size_t>(index)];
  if (index < 232) {
    static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
    const int i = index - 16;
    // The channels are the base-6 digits of index - 16: for 196, i is 180, the digits are 5, 0 and
    // 0, and the colour is (255, 0, 0).
    return {kLevels[i / 36], kLevels[(i / 6) % 6], kLevels[i % 6]};
  }
  // Greys step by 10 from 8, so 232 gives 8 and 255 gives 238.
  const int v = 8 + 10 * (index - 232);
  return {v, v, v};
}

int parseIndex(std::string_view colour) {
  int value = -1;
  const auto [end, ec] = std::from_chars(colour.data(), colour.data() + colour.size(), value);
  // Empty text, a leading sign, trailing characters or a value outside 0 to 255 all give -1.
  if (ec != std::errc() || end != colour.data() + colour.size() || value < 0 || value > 255) return -1;
  return value;
}

}  // namespace

int NearestAnsi16(int index) {
  if (index < 16) return index;
  const Rgb c = rgbOf(index);
  int best = 0;
  long best_distance = -1;
  for (int i = 0; i < 16; ++i) {
    const Rgb a = kAnsi16[static_cast<std::size_t>(i)];
    const long d = long(c.r - a.r) * (c.r - a.r) + long(c.g - a.g) * (c.g - a.g) + long(c.b - a.b) * (c.b - a.b);
    // Squared RGB distance; the strict comparison keeps the lowest index on a tie. 196 lands on 9
    // at distance 0.
    if (best_distance < 0 || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

std::string ColourSequence(std::string_view colour, bool background, ColorProfile profile) {
  if (profile == ColorProfile::Ascii || profile == ColorProfile::NoColor) return {};
  const int index = parseIndex(colour);
  if (index < 0) return {};
  if (profile == ColorProfile::Ansi256) return fmt::format("\x1b[{};5;{}m", background ? 48 : 38, index);
  const int nearest = NearestAnsi16(index);
  // Colours 0 to 7 map to 30 to 37 and 8 to 15 map to 90 to 97, ten more for a background: 14
  // gives 90 + 6, so "\x1b[96m".
  const int base = (nearest < 8 ? 30 : 90) + (background ? 10 : 0);
  return fmt::format("\x1b[{}m", base + nearest % 8);
}

}  // namespace dorv::text
