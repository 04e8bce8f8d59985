// The key-hint line and the look of the shared styles.
#include "tui/ui/style.h"

#include <gtest/gtest.h>

#include "tui/text/profile.h"
#include "tui/text/width.h"

namespace dorv::ui {
namespace {

// Fixture that sets the color profile to 256 colors before each test, so the expected escape
// sequences are fixed, and puts back the profile the process had afterward.
class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the switch so TearDown can restore it, leaving tests outside this fixture on
    // their own profile.
    saved_ = text::CurrentProfile();
    text::SetProfile(text::ColorProfile::Ansi256);
  }
  void TearDown() override { text::SetProfile(saved_); }

 private:
  text::ColorProfile saved_{};
};

// Sequences under the 256-color profile: kKey is bold plus foreground 14, kHelp foreground 242,
// and kOff the reset that ends every styled run.
const std::string kKey = "\x1b[1m\x1b[38;5;14m";
const std::string kHelp = "\x1b[38;5;242m";
const std::string kOff = "\x1b[0m";

TEST_F(StyleTest, HelpLine) {
  struct Case {
    const char* name;
    std::vector<std::string> pairs;
    std::string out;
  };
  // Arguments are read two at a time and a trailing odd one is dropped. Each key is bracketed in
  // key style, its text is in help style with one blank between them, and pairs are joined by
  // three blanks.
  const Case cases[] = {
      {"no pairs", {}, ""},
      {"lone key ignored", {"q"}, ""},
      {"one pair", {"Esc", "Back"}, kKey + "[Esc]" + kOff + " " + kHelp + "Back" + kOff},
      {"three arguments: first pair only", {"Esc", "Back", "q"}, kKey + "[Esc]" + kOff + " " + kHelp + "Back" + kOff},
      {"pairs three blanks apart", {"r", "rescan", "q", "quit"},
       kKey + "[r]" + kOff + " " + kHelp + "rescan" + kOff + "   " + kKey + "[q]" + kOff + " " + kHelp + "quit" + kOff},
  };
  for (const auto& c : cases) EXPECT_EQ(helpLine(c.pairs), c.out) << c.name;

  // With escapes stripped, keys and texts that hold blanks or slashes come through as given.
  EXPECT_EQ(text::StripAnsi(helpLine({"Enter/Space", "expand / open", "Esc", "back"})),
            "[Enter/Space] expand / open   [Esc] back");
}

TEST_F(StyleTest, HelpLineInsideStatusKeepsStatusBackground) {
  const std::string status_on = "\x1b[38;5;252m\x1b[48;5;235m";
  const std::string out = statusStyle.Render("x " + helpLine({"q", "quit"}));
  // Each reset inside the help line is followed by the status sequence again, so text after an
  // inner run keeps the status background. The status padding adds one blank at each end.
  EXPECT_EQ(out, status_on + " x " + kKey + "[q]" + kOff + status_on + " " + kHelp + "quit" + kOff + status_on + " " + kOff);
}

TEST_F(StyleTest, SharedStylesLook) {
  struct Case {
    const char* name;
    const text::Style& style;
    std::string out;
  };
  // The expected strings show danger and error look the same, as do dim and help, and title and
  // key. Header and status pad one blank on each side; selected does not.
  const Case cases[] = {
      {"title", titleStyle, "\x1b[1m\x1b[38;5;14mx" + kOff},
      {"header", headerStyle, "\x1b[1m\x1b[38;5;0m\x1b[48;5;14m x " + kOff},
      {"status", statusStyle, "\x1b[38;5;252m\x1b[48;5;235m x " + kOff},
      {"dim", dimStyle, kHelp + "x" + kOff},
      {"danger", dangerStyle, "\x1b[1m\x1b[38;5;203mx" + kOff},
      {"error", errorStyle, "\x1b[1m\x1b[38;5;203mx" + kOff},
      {"help", helpStyle, kHelp + "x" + kOff},
      {"key", keyStyle, kKey + "x" + kOff},
      {"selected", selectedStyle, "\x1b[1m\x1b[38;5;0m\x1b[48;5;14mx" + kOff},
  };
  for (const auto& c : cases) EXPECT_EQ(c.style.Render("x"), c.out) << c.name;

  const std::string b = "\x1b[38;5;6m";
  const std::string side = b + "│" + kOff;
  // The box border is in foreground 6, with a blank row above and below and two blank columns on
  // each side. For "x" the inner width is 2+1+2=5, so the top is ╭, five ─ and ╮, each border
  // piece styled and reset on its own.
  EXPECT_EQ(boxStyle.Render("x"), b + "╭─────╮" + kOff + "\n" + side + "     " + side + "\n" + side + "  x  " + side +
                                      "\n" + side + "     " + side + "\n" + b + "╰─────╯" + kOff);
  // Only the first 11 bytes are compared, the length of the danger foreground sequence that the
  // border starts with.
  EXPECT_EQ(dangerBoxStyle.Render("x").substr(0, 11), "\x1b[38;5;203m");
}

TEST_F(StyleTest, HeaderWithScreenWidth) {
  // Width 10 holds the text: one blank of padding, the seven letters, then blanks to fill ten
  // columns.
  EXPECT_EQ(text::StripAnsi(headerStyle.Width(10).Render("Vantrel")), " Vantrel  ");
  // At width 6 there are four columns inside the padding, so "Vantrel" breaks into "Vant" and
  // "rel", each line padded out to six.
  EXPECT_EQ(text::StripAnsi(headerStyle.Width(6).Render("Vantrel")), " Vant \n rel  ");
}

}  // namespace
}  // namespace dorv::ui
