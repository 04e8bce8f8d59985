// The terminal's colour profile, detected once at start and read by every Style.
#pragma once

#include <string_view>

namespace dorv::text {

enum class ColorProfile {
  Ascii,    // TERM=dumb: no escape sequences at all
  NoColor,  // NO_COLOR set: bold only
  Ansi16,   // colours mapped to the nearest of the 16 ANSI colours
  Ansi256,
};

// From NO_COLOR, TERM and COLORTERM as given.
ColorProfile DetectProfile(std::string_view no_color, std::string_view term, std::string_view colorterm);

// DetectProfile on this process's NO_COLOR, TERM and COLORTERM (unset reads as empty).
ColorProfile ProfileFromEnvironment();

// The profile Styles render with; Ansi256 until set. Set once, before any rendering.
ColorProfile CurrentProfile();
void SetProfile(ColorProfile profile);

}  // namespace dorv::text
