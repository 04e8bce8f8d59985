// The yes/no confirmation: a question in a box, answered with "y", "n" or "esc".
#pragma once

#include <string>

#include "tui/ui/app.h"

namespace dorv::ui {

// Pops with true on "y", false on "n" or "esc"; every other key and message is ignored.
ScreenPtr NewConfirmScreen(std::string question);

}  // namespace dorv::ui
