// The table and tree screens fill the terminal exactly: as many lines as it has, none wider, the
// title on the first line and the cursor's row in sight, at every size and in every state.
#include <gtest/gtest.h>

#include "tests/tui/ui/screen_helpers.h"
#include "tui/text/profile.h"
#include "tui/ui/tree_screen.h"

namespace dorv::ui {
namespace {

using namespace testing;

// A terminal size in cells.
struct Size {
  int width, height;
};

// The sizes run from very small (20x6) to very large, with odd widths and heights in between, to
// catch off-by-one layouts.
const Size kSizes[] = {{20, 6}, {20, 7}, {21, 9}, {33, 8}, {40, 10}, {63, 17}, {67, 11},
                       {80, 24}, {99, 31}, {132, 43}, {250, 80}};

// cursorText: what the cursor's row shows (empty when no row is selected).
void expectFits(Screen& s, Size size, const std::string& title, const std::string& cursorText,
                const std::string& what) {
  // Resizes the screen, draws it, then checks four things: exactly as many lines as the height,
  // none wider than the width, the title first, and, when given, the cursor's text somewhere in
  // sight.
  s.Resize(size.width, size.height);
  auto lines = drawnLines(s);
  std::string where = what + " at " + std::to_string(size.width) + "x" + std::to_string(size.height);
  ASSERT_EQ(lines.size(), static_cast<size_t>(size.height)) << where;
  for (const std::string& line : lines) EXPECT_LE(text::DisplayWidth(line), size.width) << where << ": " << line;
  // rfind at position 0 is a starts-with test. ANSI codes are stripped first so a styled title
  // still matches.
  EXPECT_EQ(text::StripAnsi(lines[0]).rfind(" " + title, 0), 0u) << where << ": " << lines[0];
  // An empty cursor text means no row is selected, so only the size checks apply.
  if (cursorText.empty()) return;
  bool seen = false;
  // Each line is stripped of escapes before searching, because highlight codes around the selected
  // row could split the text.
  for (const std::string& line : lines) seen = seen || text::StripAnsi(line).find(cursorText) != std::string::npos;
  EXPECT_TRUE(seen) << where << ": the cursor's row \"" << cursorText << "\" is not drawn";
}

// Gives n entries with PIDs 1000 to 1000+n-1 and files of the same numbers in one directory. With
// 200, the files run from file1000 to file1199.
std::vector<client::HiddenEntry> manyFiles(int n, const std::string& dir) {
  std::vector<client::HiddenEntry> out;
  for (int i = 0; i < n; ++i) out.push_back(entry(1000 + i, "p", dir + "/file" + std::to_string(1000 + i)));
  return out;
}

// The colour profile is global state. Each parameter sets it for its test, and TearDown puts back
// Ansi256 so later tests start from the same profile.
class ProfileTest : public ::testing::TestWithParam<text::ColorProfile> {
 protected:
  void SetUp() override { text::SetProfile(GetParam()); }
  void TearDown() override { text::SetProfile(text::ColorProfile::Ansi256); }
};

using TableFits = ProfileTest;

// The cursor texts assume numbered rows count up from PID 1000. After 260 downs the cursor is on
// 1260, and G moves it to the last row, 1499.
TEST_P(TableFits, EverySizeAndState) {
  for (Size size : kSizes) {
    auto empty = newScreen();
    scanned(*empty, {});
    expectFits(*empty, size, "Vantrel", "", "empty table");

    auto full = newScreen();
    scanned(*full, numbered(500));
    for (int i = 0; i < 260; ++i) press(*full, "down");
    expectFits(*full, size, "Vantrel", " 1260 ", "full table, cursor in the middle");
    press(*full, "G");
    expectFits(*full, size, "Vantrel", " 1499 ", "full table, cursor on the last row");

    // An unapplied filter changes neither the rows nor the cursor, so 1499 must still be drawn
    // while the open line takes a row of height.
    press(*full, "/");
    type(*full, "a filter typed but not applied yet");
    expectFits(*full, size, "Vantrel", " 1499 ", "filter open");

    auto noticed = newScreen();
    scanned(*noticed, numbered(40));
    press(*noticed, "G");
    // The 300 extra characters make the notice longer than any width in kSizes, so the status has
    // to be cut or wrapped and still fit.
    noticed->Update(resultMsg{std::string("Freed 1.0G (PID 4242, fd 7) ") + std::string(300, 'x')});
    expectFits(*noticed, size, "Vantrel", " 1039 ", "notice shown");
    press(*noticed, "/");
    expectFits(*noticed, size, "Vantrel", " 1039 ", "notice and filter open");
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, TableFits,
                         ::testing::Values(text::ColorProfile::Ansi256, text::ColorProfile::NoColor,
                                           text::ColorProfile::Ascii));

using TreeFits = ProfileTest;

// "/aaa" sorts before "/many", so the collapsed tree starts with its cursor on aaa/. Down moves to
// many/ and enter opens it. Two more downs reach file1000 and then file1001. 150 more reach
// file1151. 100 more stop at the last file, file1199, and 80 up give file1119.
TEST_P(TreeFits, EverySizeAndState) {
  for (Size size : kSizes) {
    auto files = manyFiles(200, "/many");
    files.push_back(entry(1, "p", "/aaa/x"));
    // NewTreeScreen returns a general screen pointer; the cast gives access to the tree's own
    // type.
    auto tree = std::dynamic_pointer_cast<TreeScreen>(NewTreeScreen(std::make_shared<client::Client>(), files));
    tree->Resize(size.width, size.height);
    expectFits(*tree, size, "Hidden filesystem", "aaa/", "collapsed tree");

    tree->Update(term::KeyMsg{"down"});
    tree->Update(term::KeyMsg{"enter"});
    tree->Update(term::KeyMsg{"down"});
    tree->Update(term::KeyMsg{"down"});
    expectFits(*tree, size, "Hidden filesystem", "file1001", "200 files open, cursor near the top");
    for (int i = 0; i < 150; ++i) tree->Update(term::KeyMsg{"down"});
    expectFits(*tree, size, "Hidden filesystem", "file1151", "200 files open, cursor in the middle");
    for (int i = 0; i < 100; ++i) tree->Update(term::KeyMsg{"down"});
    expectFits(*tree, size, "Hidden filesystem", "file1199", "200 files open, cursor on the last row");
    for (int i = 0; i < 80; ++i) tree->Update(term::KeyMsg{"up"});
    expectFits(*tree, size, "Hidden filesystem", "file1119", "200 files open, cursor back up");

    // This screen is not resized here because expectFits resizes it before drawing.
    auto none = NewTreeScreen(std::make_shared<client::Client>(), {});
    expectFits(*none, size, "Hidden filesystem", "", "empty tree");
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, TreeFits,
                         ::testing::Values(text::ColorProfile::Ansi256, text::ColorProfile::NoColor,
                                           text::ColorProfile::Ascii));

// The table takes every line the title and the status leave: no blank lines under the rows.
TEST(TableFits, TheTableTakesTheHeightTheHeaderLeaves) {
  // Every numbered row's PID starts with "10". Finding " 10" on the last drawn line shows that a
  // row, not a blank line, fills the bottom.
  for (Size size : {Size{80, 24}, Size{250, 80}, Size{100, 30}}) {
    auto s = newScreen();
    s->Resize(size.width, size.height);
    scanned(*s, numbered(500));
    auto lines = viewLines(*s);
    ASSERT_EQ(lines.size(), static_cast<size_t>(size.height));
    EXPECT_NE(lines.back().find(" 10"), std::string::npos) << size.width << "x" << size.height << ": " << lines.back();
  }
}

}  // namespace
}  // namespace dorv::ui
