// The yes/no confirmation: a question in a box, answered with "y", "n" or "esc".
#pragma once

#include <string>

#include "tui/ui/app.h"

namespace dorv::ui {

// What a confirmation asks about: the action's name and a ticket no other question shares.
struct Asking {
  std::string action;  // "truncate", "hup", "kill"
  unsigned ticket = 0;
};

// The result a confirmation made for an action pops with: the screen below runs the action
// only when the answer names the very question it asked.
struct confirmAnswer {
  std::string action;
  unsigned ticket = 0;
  bool yes = false;
};

// A ticket for a new question.
unsigned NewTicket();

// Pops with true on "y", false on "n" or "esc"; every other key and message is ignored.
ScreenPtr NewConfirmScreen(std::string question);
// The same, popping with a confirmAnswer for `asking` instead of a bare boolean.
ScreenPtr NewConfirmScreen(std::string question, Asking asking);

}  // namespace dorv::ui
