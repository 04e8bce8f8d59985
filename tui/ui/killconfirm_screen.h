// The SIGKILL confirmation: the user types the word KILL and presses enter.
#pragma once

#include <string>

#include "tui/ui/app.h"

namespace dorv::ui {

// Pops with true only when "enter" finds the input's value exactly "KILL"; "esc" and any
// other value pop with false. Every other key and message goes to the input.
ScreenPtr NewKillConfirmScreen(std::string question);

}  // namespace dorv::ui
