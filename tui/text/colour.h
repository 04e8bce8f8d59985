// Escape sequences for colours and bold under each colour profile.
#pragma once

#include <string>
#include <string_view>

#include "tui/text/profile.h"

namespace dorv::text {

// The SGR sequence that sets a 256-colour index given as a decimal string ("14"), as the profile
// allows: "\x1b[38;5;14m", its nearest ANSI colour ("\x1b[96m"), or nothing. A string that is
// not an index from 0 to 255 sets nothing.
std::string ColourSequence(std::string_view colour, bool background, ColorProfile profile);

// The nearest of the 16 ANSI colours (0-15) to a 256-colour index.
int NearestAnsi16(int index);

}  // namespace dorv::text
