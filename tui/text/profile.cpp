// Colour profile detection and the profile every Style renders with.
#include "tui/text/profile.h"

#include <atomic>
#include <cstdlib>

namespace dorv::text {

namespace {
// Written once before the UI starts and read from command threads too; atomic so that a late
// write is still race-free.
std::atomic<ColorProfile> current{ColorProfile::Ansi256};

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}
}  // namespace

ColorProfile DetectProfile(std::string_view no_color, std::string_view term, std::string_view colorterm) {
  if (term == "dumb") return ColorProfile::Ascii;
  if (!no_color.empty()) return ColorProfile::NoColor;
  if (term.find("256color") != std::string_view::npos || !colorterm.empty()) return ColorProfile::Ansi256;
  return ColorProfile::Ansi16;
}

ColorProfile ProfileFromEnvironment() { return DetectProfile(env("NO_COLOR"), env("TERM"), env("COLORTERM")); }

ColorProfile CurrentProfile() { return current.load(std::memory_order_relaxed); }

void SetProfile(ColorProfile profile) { current.store(profile, std::memory_order_relaxed); }

}  // namespace dorv::text
