// The typed confirmation: the user types a word (KILL, HUP) and presses enter.
#pragma once

#include <string>

#include "tui/ui/app.h"
#include "tui/ui/confirm_screen.h"

namespace dorv::ui {

// Pops with true only when "enter" finds the input's value exactly "KILL"; "esc" and any
// other value pop with false. Every other key and message goes to the input.
ScreenPtr NewKillConfirmScreen(std::string question);

// The same for any word, popping with a confirmAnswer for `asking` instead of a bare boolean.
ScreenPtr NewTypedConfirmScreen(std::string question, std::string word, Asking asking);

}  // namespace dorv::ui
