// A mouse event from the terminal's SGR mouse reporting, in cells counted from the top-left (0, 0).
#pragma once

namespace dorv::term {

struct MouseMsg {
  enum class Kind { Press, Release, Motion, WheelUp, WheelDown };
  Kind kind = Kind::Press;
  int button = 0;  // 0 left, 1 middle, 2 right; meaningless for the wheel
  int x = 0;
  int y = 0;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  bool operator==(const MouseMsg&) const = default;
};

}  // namespace dorv::term
