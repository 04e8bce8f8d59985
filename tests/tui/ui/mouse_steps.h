// Feeding a screen mouse events and checking the row its cursor is on after each.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "tui/term/mouse.h"

namespace dorv::ui::testing {

// A mouse event and the cursor row it must leave.
struct MouseStep {
  term::MouseMsg mouse;
  int cursor;
};

// Sends each step's event (the screen answers none with a command), checks the cursor, and draws
// the view again as the loop would, so the next click lands on what was drawn.
template <typename S, typename Cursor>
void expectMouseSteps(S& s, Cursor cursor, std::initializer_list<MouseStep> steps) {
  for (const MouseStep& step : steps) {
    EXPECT_FALSE(s.Update(step.mouse));
    EXPECT_EQ(cursor(), step.cursor) << static_cast<int>(step.mouse.kind) << " at " << step.mouse.y;
    s.View();
  }
}

}  // namespace dorv::ui::testing
