// Small view helpers shared by the screens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::ui {

// A byte count as B (no decimals), K, M, G or T (one decimal), steps of 1024, never above T.
std::string humanSize(int64_t n);

// Daemon-supplied text made safe to draw: C0 controls, DEL, C1 controls and invalid UTF-8
// become visible escapes (\x1b), and bidirectional controls become \u202e and the like, so
// nothing the daemon sends can move the cursor, retitle the terminal, break a line or reorder
// what is drawn after it.
std::string visible(std::string_view s);

}  // namespace dorv::ui
