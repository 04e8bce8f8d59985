// How the selected row shows without colour and without UTF-8, on the table and the tree.
#include <gtest/gtest.h>

#include "tests/tui/ui/screen_helpers.h"
#include "tui/text/glyphs.h"
#include "tui/text/profile.h"
#include "tui/ui/tree_screen.h"

namespace dorv::ui {
namespace {

using namespace testing;

// Both the colour profile and the glyph choice are global. TearDown restores the defaults so each
// look test cannot leak its setting into others.
class LookTest : public ::testing::Test {
 protected:
  void TearDown() override {
    text::SetProfile(text::ColorProfile::Ansi256);
    text::SetUnicodeGlyphs(true);
  }
};

// 120x12 holds the header and all three rows. One "down" moves the selection from PID 11 to PID
// 22.
std::shared_ptr<TableScreen> threeRowsSecondSelected() {
  auto s = newScreen();
  s->Resize(120, 12);
  scanned(*s, {entry(11, "a", "/a"), entry(22, "b", "/b"), entry(33, "c", "/c")});
  press(*s, "down");
  return s;
}

// The table's header line and its three rows, found by their PIDs.
struct TableLines {
  std::string header, first, selected, third;
};

// Rows are found by padded PIDs so that " 11 " cannot match inside a longer number. The header is
// the line holding both "PID" and "Was at". The raw line, escapes included, is kept for the style
// checks.
TableLines tableLines(Screen& s) {
  TableLines t;
  for (const std::string& line : drawnLines(s)) {
    std::string plain = text::StripAnsi(line);
    if (plain.find("PID") != std::string::npos && plain.find("Was at") != std::string::npos) t.header = line;
    if (plain.find(" 11 ") != std::string::npos) t.first = line;
    if (plain.find(" 22 ") != std::string::npos) t.selected = line;
    if (plain.find(" 33 ") != std::string::npos) t.third = line;
  }
  return t;
}

using TableLook = LookTest;

TEST_F(TableLook, NoColourShowsTheSelectedRowInReverseVideo) {
  text::SetProfile(text::ColorProfile::NoColor);
  auto s = threeRowsSecondSelected();
  TableLines t = tableLines(*s);
  // "\x1b[7m" is the SGR reverse-video code, and only the selected row may carry it.
  EXPECT_NE(t.selected.find("\x1b[7m"), std::string::npos) << t.selected;
  for (const std::string& other : {t.header, t.first, t.third}) EXPECT_EQ(other.find("\x1b[7m"), std::string::npos);
  EXPECT_NE(t.header.find("\x1b[1m"), std::string::npos) << "the header stays bold";
  // Every SGR foreground colour code starts with "\x1b[3", so its absence means no colour was
  // emitted.
  EXPECT_EQ(s->View().find("\x1b[3"), std::string::npos) << "no colour at all";
}

// Without escapes, the selected row starts with "> " and every other row and the header start with
// two blanks. Each line keeps the same column positions, which the "Was at" and path offsets
// check.
TEST_F(TableLook, NoEscapesMarksTheSelectedRowAndKeepsTheColumns) {
  text::SetProfile(text::ColorProfile::Ascii);
  auto s = threeRowsSecondSelected();
  EXPECT_EQ(s->View().find('\x1b'), std::string::npos);
  TableLines t = tableLines(*s);
  EXPECT_EQ(t.selected.rfind("> 22", 0), 0u) << t.selected;
  EXPECT_EQ(t.first.rfind("  11", 0), 0u) << t.first;
  EXPECT_EQ(t.third.rfind("  33", 0), 0u) << t.third;
  EXPECT_EQ(t.header.rfind("  PID", 0), 0u) << t.header;
  EXPECT_EQ(t.header.find("Was at"), t.first.find("/a"));
  EXPECT_EQ(t.selected.find("/b"), t.first.find("/a"));
  // The mark follows the cursor to PID 33.
  press(*s, "down");
  EXPECT_EQ(tableLines(*s).third.rfind("> 33", 0), 0u);
}

// With colour the selection is shown by style alone, so rows and header keep their single leading
// blank.
TEST_F(TableLook, WithColourTheSelectedRowHasNoMark) {
  auto s = threeRowsSecondSelected();
  TableLines t = tableLines(*s);
  EXPECT_EQ(text::StripAnsi(t.selected).rfind(" 22", 0), 0u) << t.selected;
  EXPECT_EQ(text::StripAnsi(t.header).rfind(" PID", 0), 0u) << t.header;
}

// True when no byte of the string is 0x80 or higher, that is, when it holds no UTF-8 multibyte
// sequence.
bool allAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// With Unicode glyphs off, the cut path must end in three ASCII dots instead of the single
// ellipsis character the table uses otherwise.
TEST_F(TableLook, WithoutUtf8NothingButAsciiIsDrawn) {
  text::SetUnicodeGlyphs(false);
  auto s = newScreen();
  s->Resize(80, 24);
  scanned(*s, {entry(1, "a-very-long-process-name", "/var/lib/" + std::string(200, 'x') + "/end")});
  std::string view = s->View();
  EXPECT_TRUE(allAscii(view)) << view;
  EXPECT_NE(text::StripAnsi(view).find("x..."), std::string::npos) << view;
}

// At 250 columns the status fits on one line, so the tree's first two rows stay on the third and
// fourth drawn lines.
std::shared_ptr<TreeScreen> treeOf(std::vector<client::HiddenEntry> entries) {
  auto t = std::dynamic_pointer_cast<TreeScreen>(NewTreeScreen(std::make_shared<client::Client>(), entries));
  t->Resize(250, 12);  // the status on one line
  return t;
}

using TreeLook = LookTest;

// a/ and b/ are the two top rows. After one down, only b/ (the fourth line) is in reverse video.
TEST_F(TreeLook, NoColourAndNoEscapes) {
  text::SetProfile(text::ColorProfile::NoColor);
  auto t = treeOf({entry(1, "p", "/a/x"), entry(2, "p", "/b/y")});
  t->Update(term::KeyMsg{"down"});
  auto lines = drawnLines(*t);
  EXPECT_EQ(lines.at(2).find("\x1b[7m"), std::string::npos) << lines.at(2);
  EXPECT_NE(lines.at(3).find("\x1b[7m"), std::string::npos) << lines.at(3);

  // Switching the profile on the same screen checks that drawing follows the current global
  // profile.
  text::SetProfile(text::ColorProfile::Ascii);
  lines = drawnLines(*t);
  EXPECT_EQ(t->View().find('\x1b'), std::string::npos);
  EXPECT_EQ(lines.at(2).rfind("  ", 0), 0u) << lines.at(2);
  EXPECT_EQ(lines.at(3).rfind("> ", 0), 0u) << lines.at(3);
  // The two rows' labels must start in the same column whether or not the row carries the
  // selection mark.
  EXPECT_EQ(lines.at(2).find("a/"), lines.at(3).find("b/"));
}

// Enter opens a/, the first row. Its child takes the next line, so b/ moves to the fifth line with
// the ASCII closed marker "> ", while a/ shows the open marker "v ". G and enter then open b/,
// whose 300-character name must be cut with ASCII only.
TEST_F(TreeLook, WithoutUtf8TheMarkersAreAscii) {
  text::SetUnicodeGlyphs(false);
  auto t = treeOf({entry(1, "p", "/a/x"), entry(2, "p", "/b/" + std::string(300, 'y'))});
  t->Update(term::KeyMsg{"enter"});
  std::string view = t->View();
  EXPECT_TRUE(allAscii(view)) << view;
  auto lines = drawnLines(*t);
  EXPECT_EQ(text::StripAnsi(lines.at(2)).rfind("v a/", 0), 0u) << lines.at(2);
  EXPECT_EQ(text::StripAnsi(lines.at(4)).rfind("> b/", 0), 0u) << lines.at(4);
  t->Update(term::KeyMsg{"G"});
  t->Update(term::KeyMsg{"enter"});
  EXPECT_TRUE(allAscii(t->View()));
}

}  // namespace
}  // namespace dorv::ui
