// Style rendering: wrapping, filling, padding, border, width rules, colours and nesting.
#include "tui/text/style.h"

#include <gtest/gtest.h>

#include <string>

#include "tui/text/glyphs.h"
#include "tui/text/profile.h"
#include "tui/text/width.h"

namespace dorv::text {
namespace {

// Renders with a chosen profile and puts the previous one back.
class ProfileGuard {
 public:
  // The profile is global, so the saved one is put back on scope exit and later tests see it
  // unchanged.
  explicit ProfileGuard(ColorProfile p) : saved_(CurrentProfile()) { SetProfile(p); }
  ~ProfileGuard() { SetProfile(saved_); }

 private:
  ColorProfile saved_;
};

struct LayoutCase {
  const char* name;
  Style style;
  std::string in;
  std::string plain;  // the rendering with escape sequences removed
};

TEST(StyleRender, LayoutTable) {
  // none is const, so each builder call in the table yields a new Style and leaves none bare.
  const Style none;
  // In "wrap at blanks", adding " ccc" to "aaa bbb" would take 11 of 10 cells, so the line breaks
  // there; in "width smaller than padding", 3 minus 2 and 2 leaves no room, so one cell is kept
  // and "ab" goes one character per line, 5 wide; in the first border case the width of 5 includes
  // padding and the border adds a column on each side, 7 in all.
  const LayoutCase cases[] = {
      {"lines filled to the widest", none, "a b\ncd", "a b\ncd "},
      {"block without width is rectangular", none, "a\nabc\n", "a  \nabc\n   "},
      {"wrap at blanks, fill to width", none.Width(10), "aaa bbb ccc ddd", "aaa bbb   \nccc ddd   "},
      {"blank at the break is dropped", none.Width(3), "abc def", "abc\ndef"},
      {"break after hyphen", none.Width(8), "one well-known", "one     \nwell-   \nknown   "},
      {"hyphenated word fits after hyphen", none.Width(6), "ab cd-efgh", "ab cd-\nefgh  "},
      {"long word broken", none.Width(4), "abcdefghij", "abcd\nefgh\nij  "},
      {"long word starts its own line", none.Width(4), "a bcdefg", "a   \nbcde\nfg  "},
      {"existing line breaks kept", none.Width(5), "ab\n\ncd", "ab   \n     \ncd   "},
      {"leading blanks kept", none.Width(6), "  ab", "  ab  "},
      {"leading blanks dropped when the word needs the room", none.Width(4), "   abcd", "abcd"},
      {"broken escape swallows no fill", none.Width(4), "ab\x1b[", "ab  "},
      {"escape after a full line makes no extra line", none.Width(4), "abcd \x1b[1m", "abcd"},
      {"wide characters wrap by cells", none.Width(4), "日本語", "日本\n語  "},
      {"padding is inside the width", none.Padding(0, 1).Width(6), "abc def", " abc  \n def  "},
      {"vertical padding", none.Padding(1, 1), "ab", "    \n ab \n    "},
      {"zero width means none", none.Width(0), "a long line", "a long line"},
      {"negative width means none", none.Width(-4), "a long line", "a long line"},
      {"width smaller than padding keeps one cell", none.Padding(0, 2).Width(3), "ab", "  a  \n  b  "},
      {"tab becomes blanks", none, "a\tb", "a    b"},
      {"border outside padding and width",
       none.Padding(0, 1).RoundedBorder("6").Width(5), "ab",
       "╭─────╮\n│ ab  │\n╰─────╯"},
      {"border of a multi-line block", none.RoundedBorder(""), "a\nbcd",
       "╭───╮\n│a  │\n│bcd│\n╰───╯"},
  };
  for (const auto& c : cases) {
    const std::string out = c.style.Render(c.in);
    // Stripping escapes tests the layout alone, whatever the profile.
    EXPECT_EQ(StripAnsi(out), c.plain) << c.name;
  }
}

TEST(StyleRender, EveryLineColouredAndClosed) {
  ProfileGuard g(ColorProfile::Ansi256);
  const Style s = Style().Bold().Foreground("0").Background("14").Padding(1, 1).Width(6);
  // Each line, the padding lines included, reopens bold and both colours and ends with a reset, so
  // any line printed alone keeps its look.
  const std::string on = "\x1b[1m\x1b[38;5;0m\x1b[48;5;14m";
  EXPECT_EQ(s.Render("ab cd"),
            on + "      \x1b[0m\n" +
            on + " ab   \x1b[0m\n" +
            on + " cd   \x1b[0m\n" +
            on + "      \x1b[0m");
}

TEST(StyleRender, BorderInItsColour) {
  ProfileGuard g(ColorProfile::Ansi256);
  const std::string b = "\x1b[38;5;203m";
  // Each border piece is coloured and reset on its own, leaving the content between unstyled.
  EXPECT_EQ(Style().RoundedBorder("203").Render("x"),
            b + "╭─╮\x1b[0m\n" + b + "│\x1b[0mx" + b + "│\x1b[0m\n" + b + "╰─╯\x1b[0m");
}

// Outside a UTF-8 locale the box is drawn with ASCII stand-ins, the same size.
TEST(StyleRender, BorderInAsciiWhenTheLocaleIsNotUtf8) {
  SetUnicodeGlyphs(false);
  const std::string out = StripAnsi(Style().Padding(0, 1).RoundedBorder("6").Width(5).Render("ab\ncd"));
  // The glyph switch is global, so it is set back before the check, which then cannot leave ASCII
  // borders for later tests.
  SetUnicodeGlyphs(true);
  EXPECT_EQ(out, "+-----+\n| ab  |\n| cd  |\n+-----+");
}

TEST(StyleRender, InnerResetReturnsToOuterStyle) {
  ProfileGuard g(ColorProfile::Ansi256);
  const std::string inner = Style().Foreground("14").Render("[r]");
  const std::string outer_on = "\x1b[38;5;242m\x1b[48;5;235m";
  const std::string out = Style().Foreground("242").Background("235").Width(12).Render(inner + " rescan");
  // After the inner reset the outer colours reopen, so " rescan" and its two fill blanks (10 cells
  // filled to 12) stay in them.
  EXPECT_EQ(out, outer_on + "\x1b[38;5;14m[r]\x1b[0m" + outer_on + " rescan  \x1b[0m");

  // The short form of the reset counts too.
  EXPECT_EQ(Style().Foreground("1").Render("a\x1b[mb"), "\x1b[38;5;1ma\x1b[m\x1b[38;5;1mb\x1b[0m");
}

TEST(StyleRender, InnerStyleCutByWrapIsReopened) {
  ProfileGuard g(ColorProfile::Ansi256);
  const std::string inner = Style().Foreground("14").Render("aaa bbb");
  // Width 4 breaks after "aaa"; the fill blank after each part lies outside the inner colour.
  const std::string out = Style().Width(4).Render(inner);
  // Neither line may leave the inner colour open across the line break.
  EXPECT_EQ(out, "\x1b[38;5;14maaa\x1b[0m \n\x1b[38;5;14mbbb\x1b[0m ");
}

struct ProfileCase {
  const char* name;
  ColorProfile profile;
  std::string out;
};

TEST(StyleRender, FollowsProfile) {
  // In 16 colours 203 becomes bright red (91) and 235 black (40); the dumb profile writes no
  // sequence at all, while a border still keeps its Unicode glyphs.
  const Style s = Style().Bold().Foreground("203").Background("235");
  const ProfileCase cases[] = {
      {"256 colours", ColorProfile::Ansi256, "\x1b[1m\x1b[38;5;203m\x1b[48;5;235mx\x1b[0m"},
      {"16 colours", ColorProfile::Ansi16, "\x1b[1m\x1b[91m\x1b[40mx\x1b[0m"},
      {"no colour keeps bold", ColorProfile::NoColor, "\x1b[1mx\x1b[0m"},
      {"dumb terminal", ColorProfile::Ascii, "x"},
  };
  for (const auto& c : cases) {
    ProfileGuard g(c.profile);
    EXPECT_EQ(s.Render("x"), c.out) << c.name;
  }
  ProfileGuard g(ColorProfile::Ascii);
  EXPECT_EQ(Style().RoundedBorder("6").Render("x"), "╭─╮\n│x│\n╰─╯");
}

TEST(StyleRender, UnusableColourIsIgnored) {
  ProfileGuard g(ColorProfile::Ansi256);
  // Empty, out of range, negative, hex and malformed colours all produce no sequence.
  for (const char* colour : {"", "256", "-1", "#ff0000", "1x"}) {
    EXPECT_EQ(Style().Foreground(colour).Render("x"), "x") << colour;
  }
}

TEST(StyleRender, EmptyTextWithoutLayoutGivesNothing) {
  // Without layout, empty text stays empty; a width still fills one line of three blanks.
  EXPECT_EQ(Style().Bold().Foreground("14").Render(""), "");
  EXPECT_EQ(StripAnsi(Style().Background("1").Width(3).Render("")), "   ");
}

}  // namespace
}  // namespace dorv::text
