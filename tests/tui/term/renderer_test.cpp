// The renderer: which rows a view fills, where lines are cut, and which bytes a change costs.
#include "tui/term/renderer.h"

#include <gtest/gtest.h>

#include "tests/tui/term/virtual_screen.h"

namespace dorv::term {
namespace {

using term::testing::VirtualScreen;
using Rows = std::vector<std::string>;

// Each case renders `view` once onto a blank width by height screen. `rows` is the expected text
// of every row, top to bottom.
struct FrameCase {
  const char* name;
  int width, height;
  std::string view;
  Rows rows;
};

// For example, "a\nb\n" holds the three lines a, b and "", and height 2 keeps the last two. For
// the wide characters: at width 5, "ab" takes 2 and 中 takes 2 more, and 文 would reach 6, so the
// line is cut after 中.
const FrameCase kFrameCases[] = {
    {"short view from the top", 10, 3, "one\ntwo", {"one", "two", ""}},
    {"taller view shows its last lines", 10, 3, "1\n2\n3\n4\n5", {"3", "4", "5"}},
    {"trailing newline is an empty last line", 10, 2, "a\nb\n", {"b", ""}},
    {"carriage returns before newlines dropped", 10, 2, "a\r\nb", {"a", "b"}},
    {"cut at the width", 5, 1, "abcdefgh", {"abcde"}},
    {"escapes count zero", 5, 1, "\x1b[1;38;5;14mabcdefgh\x1b[0m", {"abcde"}},
    {"wide characters count two", 5, 1, "ab\xe4\xb8\xad\xe6\x96\x87z", {"ab\xe4\xb8\xad"}},
    {"a wide character never half shown", 4, 1, "abc\xe4\xb8\xad", {"abc"}},
    {"exact width kept whole", 4, 1, "\xe4\xb8\xad\xe6\x96\x87", {"\xe4\xb8\xad\xe6\x96\x87"}},
    {"zero height draws nothing", 5, 0, "abc", {}},
};

TEST(Renderer, FirstFrame) {
  for (const auto& c : kFrameCases) {
    Renderer r;
    r.Resize(c.width, c.height);
    VirtualScreen screen(c.width, c.height);
    screen.Apply(r.Render(c.view));
    EXPECT_EQ(screen.Rows(), c.rows) << c.name;
    EXPECT_FALSE(screen.overflow_) << c.name;
  }
}

TEST(Renderer, LinesEndWithAttributesReset) {
  Renderer r;
  r.Resize(5, 1);
  std::string out = r.Render("\x1b[41mabcdefgh");
  // Even a line cut short ends with a reset, so the red background does not carry past it.
  EXPECT_TRUE(out.ends_with("\x1b[0m")) << ::testing::PrintToString(out);
}

TEST(Renderer, OneChangedLineWritesOnlyThatLine) {
  Renderer r;
  r.Resize(20, 4);
  r.Render("alpha\nbravo\ncharlie\ndelta");
  std::string out = r.Render("alpha\nBRAVO\ncharlie\ndelta");
  // The output moves to row 2, column 1, erases that line, writes the new text and resets.
  // Rendering the same view again writes nothing at all.
  EXPECT_EQ(out, "\x1b[2;1H\x1b[2KBRAVO\x1b[0m");
  EXPECT_EQ(r.Render("alpha\nBRAVO\ncharlie\ndelta"), "");
}

TEST(Renderer, ChangesAfterTheCutAreNoChange) {
  Renderer r;
  r.Resize(3, 1);
  r.Render("abcdef");
  // At width 3, both views show as "abc", so the second render finds no change.
  EXPECT_EQ(r.Render("abcxyz"), "");
}

TEST(Renderer, ShorterViewErasesRowsItNoLongerFills) {
  Renderer r;
  r.Resize(10, 3);
  VirtualScreen screen(10, 3);
  screen.Apply(r.Render("a\nb\nc"));
  // The rows that held b and c must be erased, not left as they were.
  screen.Apply(r.Render("a"));
  EXPECT_EQ(screen.Rows(), (Rows{"a", "", ""}));
}

TEST(Renderer, ResizeRepaintsEverything) {
  Renderer r;
  r.Resize(10, 2);
  r.Render("x\ny");
  r.Resize(4, 3);
  std::string out = r.Render("x\ny\nlong line");
  // After a resize, the output starts with a reset, cursor home and a cleared screen. At width 4,
  // "long line" is cut to "long".
  EXPECT_TRUE(out.starts_with("\x1b[0m\x1b[H\x1b[2J")) << ::testing::PrintToString(out);
  VirtualScreen screen(4, 3);
  screen.Apply(out);
  EXPECT_EQ(screen.Rows(), (Rows{"x", "y", "long"}));
}

}  // namespace
}  // namespace dorv::term
