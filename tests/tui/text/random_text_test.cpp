// Invariants of cutting and rendering on generated text mixing escapes, wide, combining and broken bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tui/text/profile.h"
#include "tui/text/style.h"
#include "tui/text/width.h"

namespace dorv::text {
namespace {

// Joins 0 to 40 pieces, so the text may be empty and often holds broken escapes, a lone ESC,
// invalid or truncated UTF-8 and controls.
std::string randomText(std::mt19937& rng) {
  static const std::vector<std::string> kPieces = {
      "a", "word", " ", "  ", "-", "日", "\U0001F600", "e\u0301", "\n",
      "\x1b[1m", "\x1b[38;5;14m", "\x1b[0m", "\x1b[m", "\x1b]0;t\x07", "\x1b[", "\x1b",
      "\xff", "\xe6\x97", "\t", "\x01",
  };
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 40);
  std::string s;
  for (int n = count(rng); n > 0; --n) s += kPieces[pick(rng)];
  return s;
}

// True when every SGR opened on the line is closed again by its end.
bool closesItsStyles(std::string_view line) {
  // Only the state after the last SGR counts: parameters other than none or "0" leave a style open
  // and a reset closes it; a CSI with another final changes nothing.
  bool open = false;
  for (std::size_t i = 0; (i = line.find("\x1b[", i)) != std::string_view::npos;) {
    std::size_t j = i + 2;
    while (j < line.size() && static_cast<unsigned char>(line[j]) >= 0x20 && static_cast<unsigned char>(line[j]) <= 0x3f) ++j;
    if (j < line.size() && line[j] == 'm') {
      const std::string_view params = line.substr(i + 2, j - i - 2);
      open = !(params.empty() || params == "0");
    }
    i = j;
  }
  return !open;
}

TEST(GeneratedText, CutAndRenderKeepTheirPromises) {
  // A fixed seed makes any failing input repeat on every run.
  std::mt19937 rng(20261215);
  const Style style = Style().Foreground("242").Background("235").Padding(0, 1).Width(12);
  for (int round = 0; round < 2000; ++round) {
    const std::string s = randomText(rng);
    // Widths run from 0 to 8, and odd rounds cut with an ellipsis tail.
    const int w = round % 9;
    const std::string cut = Truncate(s, w, round % 2 ? "…" : "");
    // The cut's limits are checked only on single-line input.
    if (s.find('\n') == std::string::npos) {
      EXPECT_LE(DisplayWidth(cut), std::max(w, 0)) << testing::PrintToString(s);
      // An uncut string comes back unchanged and may carry a style the input itself left open.
      EXPECT_TRUE(closesItsStyles(cut) || cut == s) << testing::PrintToString(s);
    }

    const std::string out = style.Render(s);
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = out.find('\n', start);
      const std::string_view line = std::string_view(out).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // Width 12 includes the one-cell padding on each side, so every line, fill included, must be
      // exactly 12 cells.
      EXPECT_EQ(DisplayWidth(line), 12) << testing::PrintToString(s);
      EXPECT_TRUE(closesItsStyles(line)) << testing::PrintToString(s);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
}

}  // namespace
}  // namespace dorv::text
