// The table widget: cutting and padding cells, the body's height and scrolling, the movement keys.
#include "tui/widgets/table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tui/text/glyphs.h"
#include "tui/text/width.h"

namespace dorv::widgets {
namespace {

// getline drops the empty piece after a final newline, so one is added back to keep the count
// equal to the lines drawn. An empty view gives no lines.
std::vector<std::string> lines(const std::string& view) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(view);
  while (std::getline(in, line)) out.push_back(line);
  if (!view.empty() && view.back() == '\n') out.push_back("");
  return out;
}

std::vector<Row> numberedRows(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back({std::to_string(i)});
  return rows;
}

// Builds a one-column table with rows "0" to "n-1" and focuses it so key messages move the cursor.
// The header takes the first line, leaving height minus one body lines.
Table tableOf(int rows, int height) {
  Table t;
  t.SetColumns({{"N", 4}});
  t.SetRows(numberedRows(rows));
  t.SetHeight(height);
  t.Focus();
  return t;
}

// The row numbers in sight, top to bottom.
std::vector<std::string> shownRows(const Table& t) {
  std::vector<std::string> out;
  auto all = lines(t.View());
  // Starts at 1 to skip the header, and takes the first word of each style-stripped body line.
  // Blank filler lines below the last row are skipped.
  for (size_t i = 1; i < all.size(); ++i) {
    std::string cell = text::StripAnsi(all[i]);
    auto start = cell.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    // When the number ends the line, find gives npos, and the length passed to substr runs past
    // the end, which takes the rest.
    out.push_back(cell.substr(start, cell.find(' ', start) - start));
  }
  return out;
}

// Width counts display cells. A value wider than the column keeps width-1 cells plus an ellipsis,
// so "abcde" at 4 gives "abc…". "日本語" at 4 keeps one double-width character and the ellipsis, and
// the one cell left over is padded with a blank.
TEST(TableCells, CutWithEllipsisAndPaddedToTheColumn) {
  struct Case {
    std::string value;
    int width;
    std::string want;  // with the cell style's one blank on each side
  } cases[] = {
      {"ab", 4, " ab   "},
      {"abcd", 4, " abcd "},
      {"abcde", 4, " abc… "},
      {"", 3, "     "},
      {"日本語", 4, " 日…  "},
      {"x", 1, " x "},
      {"xy", 1, " … "},
  };
  for (const Case& c : cases) {
    Table t;
    t.SetColumns({{"H", c.width}});
    t.SetRows({{c.value}});
    // With cursor -1 no row is selected, so the body line carries only the cell style.
    t.SetCursor(-1);
    // Two lines: one for the header, one for the body.
    t.SetHeight(2);
    auto view = lines(t.View());
    ASSERT_EQ(view.size(), 2u) << c.value;
    EXPECT_EQ(text::StripAnsi(view[1]), c.want) << c.value;
  }
}

// Titles are cut the same way: "PID" fits 3 exactly, while "Process" at 4 becomes "Pro…". Each
// cell adds a blank on each side, so widths 3, 4 and 2 make a 15-cell line.
TEST(TableCells, HeaderTitlesAreCutLikeCellsAndCellsStandSideBySide) {
  Table t;
  t.SetColumns({{"PID", 3}, {"Process", 4}, {"FD", 2}});
  t.SetRows({{"4242", "nginx", "7"}});
  t.SetCursor(-1);
  t.SetHeight(2);
  auto view = lines(t.View());
  EXPECT_EQ(text::StripAnsi(view[0]), " PID  Pro…  FD ");
  EXPECT_EQ(text::StripAnsi(view[1]), " 42…  ngi…  7  ");
}

TEST(TableView, BodyIsAlwaysHeightLessOneLines) {
  for (int rows : {0, 2, 30}) {
    Table t = tableOf(rows, 6);
    auto view = lines(t.View());
    EXPECT_EQ(view.size(), 6u) << rows;
  }
  Table t = tableOf(2, 6);
  auto view = lines(t.View());
  EXPECT_EQ(view[3], "");
  EXPECT_EQ(view[5], "");
}

// Only the selected style has attributes here, so a line that differs from its stripped form is
// the styled one. view[2] is row 1, the cursor row.
TEST(TableView, OnlyTheCursorRowTakesTheSelectedStyle) {
  Table t = tableOf(3, 4);
  t.SetStyles({.Header = text::Style().Padding(0, 1),
               .Cell = text::Style().Padding(0, 1),
               .Selected = text::Style().Bold().Background("14"),
               .SelectedMark = {}});
  t.SetCursor(1);
  auto view = lines(t.View());
  EXPECT_EQ(view[1], text::StripAnsi(view[1]));
  EXPECT_NE(view[2], text::StripAnsi(view[2]));
  EXPECT_EQ(view[3], text::StripAnsi(view[3]));
}

// Two 10-wide columns with padding make 24 cells, which width 15 cuts. Width 0 sets no limit, so
// all 24 show.
TEST(TableView, LinesAreCutAtTheWidth) {
  Table t;
  t.SetColumns({{"A", 10}, {"B", 10}});
  t.SetRows({{"aaaaaaaaaa", "bbbbbbbbbb"}});
  t.SetWidth(15);
  t.SetHeight(3);
  for (const std::string& line : lines(t.View())) EXPECT_LE(text::DisplayWidth(line), 15) << line;
  t.SetWidth(0);
  EXPECT_EQ(text::DisplayWidth(lines(t.View())[1]), 24);
}

TEST(TableCells, WithoutUtf8TheEllipsisIsAscii) {
  text::SetUnicodeGlyphs(false);
  Table t;
  t.SetColumns({{"Header", 4}});
  t.SetRows({{"abcde"}});
  t.SetHeight(2);
  auto view = lines(t.View());
  // The glyph choice is global, so it is restored right after rendering and later tests draw
  // Unicode again.
  text::SetUnicodeGlyphs(true);
  EXPECT_EQ(text::StripAnsi(view[0]), " H... ");
  EXPECT_EQ(text::StripAnsi(view[1]), " a... ");
}

// The mark takes a one-cell column before the cells, blank on unselected rows and ">" on the
// cursor row. The lines are then cut at the width, so width 3 leaves "> 1".
TEST(TableView, AMarkColumnShowsTheSelectedRowWithoutAttributes) {
  Table t = tableOf(3, 4);
  t.SetStyles({.Header = text::Style().Padding(0, 1),
               .Cell = text::Style().Padding(0, 1),
               .Selected = text::Style(),
               .SelectedMark = ">"});
  t.SetCursor(1);
  t.SetWidth(5);
  EXPECT_EQ(lines(t.View()), (std::vector<std::string>{"  N  ", "  0  ", "> 1  ", "  2  "}));
  t.SetWidth(3);
  EXPECT_EQ(lines(t.View()), (std::vector<std::string>{"  N", "  0", "> 1", "  2"}));
}

// With a body of 3 and the cursor on 5, offset 3 puts the cursor on the last body line.
// RowAtBodyLine gives offset plus line, and -1 for a line outside the body.
TEST(TableScroll, BodyLinesMapToTheRowsInSight) {
  Table t = tableOf(10, 4);  // a body of 3 rows
  t.MoveCursor(5);
  EXPECT_EQ(t.Cursor(), 5);
  EXPECT_EQ(t.Offset(), 3);
  struct Case {
    int line, row;
  } cases[] = {{-1, -1}, {0, 3}, {2, 5}, {3, -1}};
  for (const Case& c : cases) EXPECT_EQ(t.RowAtBodyLine(c.line), c.row) << c.line;
  // A move past the end stops at the last row.
  t.MoveCursor(100);
  EXPECT_EQ(t.Cursor(), 9);
  t.SetRows(numberedRows(2));
  EXPECT_EQ(t.RowAtBodyLine(1), 1);
  EXPECT_EQ(t.RowAtBodyLine(2), -1) << "a body line past the last row";
}

// The view scrolls only as far as needed. Going up from 9 to 6 scrolls once, when the cursor
// passes the top, giving 6 to 8. Four downs from 0 reach 4 and show 2 to 4.
TEST(TableScroll, TheCursorRowStaysInSight) {
  Table t = tableOf(10, 4);  // a body of 3 rows
  EXPECT_EQ(shownRows(t), (std::vector<std::string>{"0", "1", "2"}));
  t.Update(term::KeyMsg{"end"});
  EXPECT_EQ(shownRows(t), (std::vector<std::string>{"7", "8", "9"}));
  t.Update(term::KeyMsg{"up"});
  t.Update(term::KeyMsg{"up"});
  t.Update(term::KeyMsg{"up"});
  EXPECT_EQ(t.Cursor(), 6);
  EXPECT_EQ(shownRows(t), (std::vector<std::string>{"6", "7", "8"}));
  t.Update(term::KeyMsg{"home"});
  for (int i = 0; i < 4; ++i) t.Update(term::KeyMsg{"down"});
  EXPECT_EQ(shownRows(t), (std::vector<std::string>{"2", "3", "4"}));
}

// After "end" the offset is 7. Cutting to 2 rows lowers the cursor to 1 and brings the offset
// back, so rows show from the top.
TEST(TableScroll, FewerRowsAfterScrollingShowFromTheTop) {
  Table t = tableOf(10, 4);
  t.Update(term::KeyMsg{"end"});
  t.SetRows(numberedRows(2));
  EXPECT_EQ(t.Cursor(), 1);
  EXPECT_EQ(shownRows(t), (std::vector<std::string>{"0", "1"}));
}

// With a body of 10, page keys (pgdown, f, space, pgup, b) move 10 and half-page keys (u, d,
// ctrl+u, ctrl+d) move 5, kept within 0 to rows-1. With no rows the cursor stays -1. With rows and
// a cursor of -1, either arrow lands on 0.
TEST(TableKeys, MoveTheCursorWithinTheRows) {
  struct Case {
    int rows;
    int from;
    std::vector<std::string> keys;
    int want;
  } cases[] = {
      {50, 5, {"up"}, 4},         {50, 5, {"k"}, 4},
      {50, 5, {"down"}, 6},       {50, 5, {"j"}, 6},
      {50, 0, {"up"}, 0},         {50, 49, {"down"}, 49},
      {50, 0, {"pgdown"}, 10},    {50, 0, {"f"}, 10},
      {50, 0, {" "}, 10},         {50, 45, {"pgdown"}, 49},
      {50, 25, {"pgup"}, 15},     {50, 25, {"b"}, 15},
      {50, 3, {"b"}, 0},          {50, 20, {"u"}, 15},
      {50, 20, {"ctrl+u"}, 15},   {50, 20, {"d"}, 25},
      {50, 20, {"ctrl+d"}, 25},   {50, 30, {"g"}, 0},
      {50, 30, {"home"}, 0},      {50, 3, {"G"}, 49},
      {50, 3, {"end"}, 49},       {50, 7, {"x", "Q", "enter", "alt+j"}, 7},
      {0, -1, {"down", "end", "home", "pgdown"}, -1},
      {5, -1, {"down"}, 0},       {5, -1, {"up"}, 0},
  };
  for (const Case& c : cases) {
    Table t = tableOf(c.rows, 11);  // a body of 10 rows, half a body is 5
    t.SetCursor(c.from);
    // Checking the start first means a failure comes from the keys, not the setup.
    ASSERT_EQ(t.Cursor(), c.from);
    for (const std::string& k : c.keys) t.Update(term::KeyMsg{k});
    EXPECT_EQ(t.Cursor(), c.want) << c.rows << " rows, from " << c.from << ", " << c.keys[0];
  }
}

// Keys are ignored while blurred, and a window size message leaves the cursor where it is.
TEST(TableKeys, OnlyWhileFocused) {
  Table t = tableOf(5, 6);
  t.Blur();
  t.Update(term::KeyMsg{"down"});
  EXPECT_EQ(t.Cursor(), 0);
  t.Focus();
  t.Update(term::KeyMsg{"down"});
  EXPECT_EQ(t.Cursor(), 1);
  t.Update(term::WindowSizeMsg{80, 24});
  EXPECT_EQ(t.Cursor(), 1);
}

// SetRows keeps the cursor index but lowers it to the last row when fewer rows arrive: 10 becomes
// 3 with 4 rows, and stays 3 when rows grow back. Empty rows give -1, and -1 stays after rows
// return.
TEST(TableRows, SettingRowsKeepsTheCursorIndexLoweredToTheLastRow) {
  Table t = tableOf(20, 11);
  t.SetCursor(10);
  t.SetRows(numberedRows(4));
  EXPECT_EQ(t.Cursor(), 3);
  t.SetRows(numberedRows(30));
  EXPECT_EQ(t.Cursor(), 3);
  t.SetCursor(10);
  t.SetRows(numberedRows(30));
  EXPECT_EQ(t.Cursor(), 10);
  t.SetRows({});
  EXPECT_EQ(t.Cursor(), -1);
  t.SetRows(numberedRows(3));
  EXPECT_EQ(t.Cursor(), -1);
}

}  // namespace
}  // namespace dorv::widgets
