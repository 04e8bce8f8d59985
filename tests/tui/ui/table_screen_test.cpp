// The table screen: scans and their errors, the timer chain, notices, the keys, the sizes and the view.
#include <gtest/gtest.h>

#include "tests/tui/ui/mouse_steps.h"
#include "tests/tui/ui/screen_helpers.h"
#include "tui/ui/tree_screen.h"

namespace dorv::ui {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const char* kHints = "[r] rescan   [/] filter   [Enter] details   [v] tree   [q] quit";

// Builds the expected status line: the counts, the reclaimable total, then the key hints.
std::string counts(int all, int shown, const std::string& total) {
  return " Hidden files: " + std::to_string(all) + " (showing " + std::to_string(shown) +
         ")   Reclaimable space invisible to du/df's directory walk: " + total + "   " + kHints;
}

// The first child is the scan task, the second the timer tick armed with the screen's interval.
TEST(TableScreenInit, StartsAScanAndTheTimer) {
  auto s = newScreen(5s);
  Cmd init = s->Init();
  ASSERT_EQ(init.kind(), Cmd::Kind::Batch);
  ASSERT_EQ(init.children().size(), 2u);
  EXPECT_EQ(init.children()[0].kind(), Cmd::Kind::Task);
  EXPECT_EQ(init.children()[1].kind(), Cmd::Kind::Tick);
  EXPECT_EQ(init.children()[1].after(), 5s);
}

// A zero or negative interval turns the timer off. Init only scans, ticks and Resumed return empty
// commands, and r still scans.
TEST(TableScreenInit, NoTimerWithoutAPositiveInterval) {
  for (std::chrono::nanoseconds interval : {0ns, std::chrono::nanoseconds(-1s)}) {
    auto s = newScreen(interval);
    EXPECT_EQ(s->Init().kind(), Cmd::Kind::Task);
    EXPECT_FALSE(s->Update(tickMsg{0}));
    EXPECT_FALSE(s->Resumed());
    EXPECT_EQ(press(*s, "r").kind(), Cmd::Kind::Task);
  }
}

TEST(TableScreenView, BeforeTheFirstResult) {
  auto s = newScreen();
  auto lines = viewLines(*s);
  EXPECT_EQ(lines.at(0), " Vantrel");
  EXPECT_EQ(statusLine(*s), counts(0, 0, "0B"));
  EXPECT_EQ(lines.size(), 30u);  // as high as the terminal: title, status, a table of 28 lines
}

// Each cell is searched from just past the previous match, so the seven cells must appear in this
// order. 5 MiB shows as "5.0M" and 512 bytes as "512B".
TEST(TableScreenView, RowsShowTheSevenCellsInTheDaemonsOrder) {
  auto s = newScreen();
  client::HiddenEntry big = entry(4242, "nginx", "/var/log/nginx/access.log", 5 * 1024 * 1024);
  big.FD = 17;
  big.Mode = "wa";
  big.User = "www-data";
  scanned(*s, {big, entry(7, "rsyslogd", "/var/log/syslog", 512)}, 6 * 1024 * 1024);
  auto lines = viewLines(*s);
  EXPECT_EQ(statusLine(*s), counts(2, 2, "6.0M"));
  std::string header = lines.at(2);
  EXPECT_EQ(header.find(" PID     "), 0u);
  for (const char* title : {"Process", "FD", "Mode", "Size", "Owner", "Was at"}) {
    EXPECT_NE(header.find(title), std::string::npos) << title;
  }
  const std::string& row = lines.at(3);
  size_t at = 0;
  for (const char* cell : {"4242", "nginx", "17", "wa", "5.0M", "www-data", "/var/log/nginx/access.log"}) {
    size_t found = row.find(cell, at);
    ASSERT_NE(found, std::string::npos) << cell << " in " << row;
    at = found + 1;
  }
  EXPECT_NE(lines.at(4).find("512B"), std::string::npos);
  EXPECT_EQ(rowPids(*s), (std::vector<int64_t>{4242, 7}));
}

// Control bytes from the daemon are printed as \xNN text. ESC becomes \x1b, the newline \x0a and
// the single byte 0x9b \x9b, so neither the title-setting sequence nor the screen-clear can act.
// Error text goes through the same escaping.
TEST(TableScreenView, DaemonTextCannotReachTheTerminalRaw) {
  auto s = newScreen();
  scanned(*s, {entry(1, "evil\x1b]0;pwned\x07", "/tmp/a\nb\x9b" "2J")});
  std::string view = s->View();
  EXPECT_EQ(view.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(view.find("a\nb"), std::string::npos);
  EXPECT_NE(view.find("evil\\x1b]0;pwned\\x07"), std::string::npos);
  EXPECT_NE(view.find("/tmp/a\\x0ab\\x9b2J"), std::string::npos);
  scanFailed(*s, "bad \x1b[2J reply");
  EXPECT_EQ(statusLine(*s), " [!] bad \\x1b[2J reply");
}

// The fixed columns are 7, 4, 4, 8 and 10 wide. Process and "Was at" share the rest and never go
// below 6 and 14. At 100 wide, 7+15+4+4+8+10+38 = 86, and the cases always total 14 less than the
// width once the columns fit. The table height drops by 2 at 200 wide, where the status takes one
// line, and by 3 or 4 where it wraps.
TEST(TableScreenResize, ColumnWidthsFollowTheWidth) {
  // The table takes the lines that the title and the status block (wrapped at the width) leave.
  struct Case {
    int width, height;
    int process, wasAt, tableHeight;
  } cases[] = {
      {100, 30, 15, 38, 27}, {80, 24, 9, 24, 20}, {67, 9, 6, 14, 5},
      {63, 40, 6, 14, 36},   {1, 1, 6, 14, 1},    {200, 10, 45, 108, 8},
  };
  for (const Case& c : cases) {
    auto s = newScreen();
    s->Resize(c.width, c.height);
    const auto& cols = s->table().Columns();
    ASSERT_EQ(cols.size(), 7u);
    std::vector<int> widths;
    for (const auto& col : cols) widths.push_back(col.Width);
    EXPECT_EQ(widths, (std::vector<int>{7, c.process, 4, 4, 8, 10, c.wasAt})) << c.width;
    EXPECT_EQ(s->table().Height(), c.tableHeight) << c.height;
    EXPECT_EQ(s->table().Width(), c.width);
  }
}

// At 100 wide the process column is 15 cells, so the name keeps 14 characters, "a-very-long-pr",
// before the ellipsis. The path is cut at the row's end.
TEST(TableScreenResize, ALongPathEndsInAnEllipsisWithinTheWidth) {
  auto s = newScreen();
  s->Resize(100, 30);
  scanned(*s, {entry(1, "a-very-long-process-name", "/var/lib/" + std::string(200, 'x') + "/end")});
  for (const std::string& line : viewLines(*s)) EXPECT_LE(text::DisplayWidth(line), 100) << line;
  std::string row = tableLines(*s).at(1);
  EXPECT_EQ(row.substr(row.size() - std::string("x…").size()), "x…");
  EXPECT_NE(row.find("a-very-long-pr…"), std::string::npos);
}

// A zero width is ignored as a whole: the height of 40 is not applied either, and the table keeps
// its 100x30 layout.
TEST(TableScreenResize, ZeroWidthKeepsTheTableAsItWas) {
  auto s = newScreen();
  s->Resize(100, 30);
  s->Resize(0, 40);
  EXPECT_EQ(s->table().Columns()[6].Width, 38);
  EXPECT_EQ(s->table().Height(), 27);
  EXPECT_EQ(s->table().Width(), 100);
}

// A failed scan replaces the counts with the error but keeps the rows, so enter still opens
// details. Pressing r leaves the error in place until an answer comes. 4096 bytes shows as "4.0K".
TEST(TableScreenScan, ErrorsReplaceTheCountsAndKeepTheRows) {
  auto s = newScreen();
  scanned(*s, numbered(3), 12288);
  scanFailed(*s, "can't reach ravir at /run/dorv.sock (connection refused)");
  EXPECT_EQ(statusLine(*s), " [!] can't reach ravir at /run/dorv.sock (connection refused)");
  EXPECT_EQ(s->table().RowCount(), 3u);
  EXPECT_EQ(press(*s, "enter").kind(), Cmd::Kind::Task);  // details still open
  press(*s, "r");
  EXPECT_EQ(s->lastErr(), "can't reach ravir at /run/dorv.sock (connection refused)");
  scanned(*s, numbered(1), 4096);
  EXPECT_EQ(statusLine(*s), counts(1, 1, "4.0K"));
}

// The cursor keeps its index, not its PID. From 10 it is clamped to 3 when only 4 rows come back,
// stays at 3 when 30 return, and 3 + 7 moves gives 10.
TEST(TableScreenScan, TheCursorKeepsItsIndexAcrossRescans) {
  auto s = newScreen();
  scanned(*s, numbered(20));
  for (int i = 0; i < 10; ++i) press(*s, "down");
  EXPECT_EQ(s->table().Cursor(), 10);
  scanned(*s, numbered(4));
  EXPECT_EQ(s->table().Cursor(), 3);
  scanned(*s, numbered(30));
  EXPECT_EQ(s->table().Cursor(), 3);
  for (int i = 0; i < 7; ++i) press(*s, "j");
  scanned(*s, numbered(30));
  EXPECT_EQ(s->table().Cursor(), 10);
}

TEST(TableScreenScan, AnEmptyScanLeavesNoRowSelected) {
  auto s = newScreen();
  scanned(*s, {});
  EXPECT_EQ(s->table().Cursor(), -1);
  EXPECT_FALSE(press(*s, "enter"));
}

// "scanning…" shows only before any answer. Later rescans keep the last counts or error in sight
// rather than going back to it.
TEST(TableScreenScan, ScanningIsShownUntilTheFirstAnswer) {
  auto s = newScreen();
  s->Init();
  EXPECT_EQ(statusLine(*s), " scanning…   " + std::string(kHints));
  scanFailed(*s, "timed out");
  EXPECT_EQ(statusLine(*s), " [!] timed out");
  press(*s, "r");
  EXPECT_EQ(statusLine(*s), " [!] timed out");
  scanned(*s, numbered(2), 8192);
  EXPECT_EQ(statusLine(*s), counts(2, 2, "8.0K"));
  press(*s, "r");
  EXPECT_EQ(statusLine(*s), counts(2, 2, "8.0K")) << "a rescan keeps the list in sight";
  scanFailed(*s, "timed out");
  EXPECT_EQ(rowPids(*s), (std::vector<int64_t>{1000, 1001})) << "a failed scan keeps the last good list";
}

// Each scan started raises scanSeq. Resumed lets a second scan start although the first has not
// answered. An answer or error whose number is below the newest applied one is dropped, so the two
// rows stay and no error is recorded.
TEST(TableScreenScan, AnOlderAnswerNeverReplacesANewerOne) {
  auto s = newScreen();
  auto answer = [](int n, uint64_t seq) {
    return scanResultMsg{std::make_shared<const std::vector<client::HiddenEntry>>(numbered(n)), 0, seq};
  };
  s->Init();
  ASSERT_EQ(s->scanSeq(), 1u);
  s->Resumed();  // the first answer may have been lost to another screen: the next asks again
  press(*s, "r");
  ASSERT_EQ(s->scanSeq(), 2u);
  s->Update(answer(2, 2));
  s->Update(answer(5, 1));
  EXPECT_EQ(s->table().RowCount(), 2u);
  s->Update(scanErrMsg{client::DorvError("old failure"), 1});
  EXPECT_EQ(s->lastErr(), "");
}

// A tick both scans and re-arms at the same interval. A tick arriving while its scan still runs
// only re-arms, leaving one scan waiting. The matching answer then releases that scan as a task.
TEST(TableScreenTimer, EachTickScansAndRearms) {
  auto s = newScreen(2s);
  Cmd cmd = s->Update(tickMsg{0});
  ASSERT_EQ(cmd.kind(), Cmd::Kind::Batch);
  EXPECT_EQ(cmd.children()[0].kind(), Cmd::Kind::Task);
  EXPECT_EQ(cmd.children()[1].kind(), Cmd::Kind::Tick);
  EXPECT_EQ(cmd.children()[1].after(), 2s);
  auto next = std::any_cast<tickMsg>(cmd.children()[1].fn()());
  // The scan has not answered yet: the tick only re-arms, and one more scan waits for the answer.
  EXPECT_EQ(s->Update(next).kind(), Cmd::Kind::Tick);
  Msg answer = scanResultMsg{std::make_shared<const std::vector<client::HiddenEntry>>(), 0, s->scanSeq()};
  EXPECT_EQ(s->Update(answer).kind(), Cmd::Kind::Task);
}

// Resumed arms a new tick chain at the full interval. The tick from Init's chain is then ignored,
// so two chains never run at once.
TEST(TableScreenTimer, ComingBackRestartsOneChainAndOldTicksAreIgnored) {
  auto s = newScreen(5s);
  Cmd init = s->Init();
  tickMsg old = std::any_cast<tickMsg>(init.children()[1].fn()());
  // The old tick went to another screen and was lost; the table is top again.
  Cmd resumed = s->Resumed();
  ASSERT_EQ(resumed.kind(), Cmd::Kind::Tick);
  EXPECT_EQ(resumed.after(), 5s);
  EXPECT_FALSE(s->Update(old));
  tickMsg fresh = std::any_cast<tickMsg>(resumed.fn()());
  EXPECT_EQ(s->Update(fresh).kind(), Cmd::Kind::Batch);
}

// A text result becomes a notice placed before the counts with "  |  ", and it starts a rescan.
// Scans, ticks and errors keep the notice; only r removes it.
TEST(TableScreenNotice, AResultNoticeStaysUntilR) {
  auto s = newScreen();
  scanned(*s, numbered(2), 8192);
  Cmd cmd = s->Update(resultMsg{std::string("Freed 4.0K (PID 1000, fd 3)")});
  EXPECT_EQ(cmd.kind(), Cmd::Kind::Task);
  std::string withCounts = " Freed 4.0K (PID 1000, fd 3)  |  " + counts(2, 2, "8.0K").substr(1);
  EXPECT_EQ(statusLine(*s), withCounts);
  scanned(*s, numbered(2), 8192);
  s->Update(tickMsg{0});
  EXPECT_EQ(statusLine(*s), withCounts);
  scanFailed(*s, "timed out");
  EXPECT_EQ(statusLine(*s), " Freed 4.0K (PID 1000, fd 3)  |  [!] timed out");
  EXPECT_EQ(press(*s, "r").kind(), Cmd::Kind::Task);
  EXPECT_EQ(statusLine(*s), " [!] timed out");
}

// Results that are not strings still start a rescan but leave the earlier notice as it was.
TEST(TableScreenNotice, ResultsThatAreNoTextStillRescan) {
  auto s = newScreen();
  s->Update(resultMsg{std::string("SIGHUP sent to PID 7")});
  for (std::any value : {std::any(true), std::any(false), std::any(42)}) {
    scanned(*s, numbered(1));
    EXPECT_EQ(s->Update(resultMsg{value}).kind(), Cmd::Kind::Task);
    EXPECT_EQ(s->notice(), "SIGHUP sent to PID 7");
  }
}

// Only the plain "q" quits. While the scan started by r runs, a second r returns nothing. "end"
// moves the cursor to the last of five rows, index 4.
TEST(TableScreenKeys, QuitRescanAndOthersGoToTheTable) {
  auto s = newScreen();
  scanned(*s, numbered(5));
  EXPECT_EQ(press(*s, "q").kind(), Cmd::Kind::Quit);
  EXPECT_EQ(press(*s, "r").kind(), Cmd::Kind::Task);
  EXPECT_FALSE(press(*s, "r")) << "a second r waits for the scan that runs";
  EXPECT_FALSE(press(*s, "Q"));
  EXPECT_FALSE(press(*s, "end"));
  EXPECT_EQ(s->table().Cursor(), 4);
  EXPECT_FALSE(press(*s, "alt+q"));
  EXPECT_FALSE(press(*s, "[q]"));
}

// Runs the command's task and returns the screen it asks to push. Null means the command is not a
// task or pushes nothing.
ScreenPtr pushedScreen(const Cmd& cmd) {
  if (cmd.kind() != Cmd::Kind::Task) return nullptr;
  Msg m = cmd.fn()();
  const auto* push = std::any_cast<pushMsg>(&m);
  return push == nullptr ? nullptr : push->screen;
}

// With "nginx" applied, the rows are 1 and 3. One down selects the second filtered row, so enter
// must open entry 3, not the second entry of the scan.
TEST(TableScreenKeys, EnterOpensTheDetailOfTheSelectedFilteredEntry) {
  auto s = newScreen();
  scanned(*s, {entry(1, "nginx", "/var/log/a.log"), entry(2, "bash", "/tmp/b"),
               entry(3, "nginx", "/var/log/c.log")});
  press(*s, "/");
  type(*s, "nginx");
  press(*s, "enter");
  press(*s, "down");
  ScreenPtr detail = pushedScreen(press(*s, "enter"));
  ASSERT_NE(detail, nullptr);
  detail->Resize(120, 40);
  std::string view = text::StripAnsi(detail->View());
  EXPECT_NE(view.find("/var/log/c.log"), std::string::npos);
}

// The tree is built from every scanned entry, so both top-level directories appear although the
// filter leaves one row.
TEST(TableScreenKeys, VOpensTheTreeOfEveryEntryWhateverTheFilter) {
  auto s = newScreen();
  scanned(*s, {entry(1, "nginx", "/var/log/a.log"), entry(2, "bash", "/tmp/b")});
  press(*s, "/");
  type(*s, "nginx");
  press(*s, "enter");
  ASSERT_EQ(s->filteredCount(), 1u);
  auto tree = std::dynamic_pointer_cast<TreeScreen>(pushedScreen(press(*s, "v")));
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->rows().size(), 2u);
  EXPECT_EQ(tree->rows()[0].label, "tmp");
  EXPECT_EQ(tree->rows()[1].label, "var");
}

// With 7 rows in sight, each wheel step moves 3. The third step reaches 9 and scrolls, so the
// first row line then shows index 3. Clicks on the header or title, right-button presses and
// motion change nothing. The screen is drawn before any mouse event, as it would be on a terminal.
TEST(TableScreenMouse, TheWheelMovesTheCursorAndAClickSelectsARow) {
  auto s = newScreen();
  s->Resize(200, 10);  // title, status, header: rows on lines 3 to 9
  scanned(*s, numbered(30));
  s->View();
  using Kind = term::MouseMsg::Kind;
  expectMouseSteps(*s, [&] { return s->table().Cursor(); }, {
      {{.kind = Kind::WheelDown}, 3},
      {{.kind = Kind::WheelDown}, 6},
      {{.kind = Kind::WheelDown}, 9},  // scrolled: rows 3 to 9 in sight
      {{.kind = Kind::Press, .button = 0, .x = 3, .y = 3}, 3},
      {{.kind = Kind::Press, .button = 0, .x = 3, .y = 9}, 9},
      {{.kind = Kind::Press, .button = 0, .x = 3, .y = 2}, 9},  // the header
      {{.kind = Kind::Press, .button = 0, .x = 3, .y = 0}, 9},  // the title
      {{.kind = Kind::Press, .button = 1, .x = 3, .y = 4}, 9},
      {{.kind = Kind::Motion, .button = 0, .x = 3, .y = 4}, 9},
      {{.kind = Kind::WheelUp}, 6},
  });
  // With the filter line open the rows stand one line lower.
  press(*s, "/");
  s->View();
  s->Update(term::MouseMsg{.kind = Kind::Press, .button = 0, .x = 3, .y = 4});
  EXPECT_EQ(s->table().Cursor(), s->table().Offset());
}

TEST(TableScreenKeys, HelpNamesTheKeysAndTheFilterTakesText) {
  auto s = newScreen();
  std::string keys;
  for (const HelpKey& k : s->HelpKeys()) keys += k.keys + " ";
  // Both the help keys and TakesText are checked. TakesText is true only while the filter line is
  // open, so the keys typed then are not treated as commands.
  for (const char* k : {"↑/k", "↓/j", "pgup", "pgdown", "enter", "/", "v", "r", "q", "ctrl+l", "ctrl+z", "?"}) {
    EXPECT_NE(keys.find(k), std::string::npos) << k;
  }
  EXPECT_FALSE(s->TakesText());
  press(*s, "/");
  EXPECT_TRUE(s->TakesText());
  press(*s, "esc");
  EXPECT_FALSE(s->TakesText());
}

// A non-empty user is added to the title after three blanks and is escaped like any other daemon
// text.
TEST(TableScreenView, ADaemonOfOneUsersReachSaysSoInTheTitle) {
  struct Case {
    std::string onlyUser;
    std::string title;
  } cases[] = {
      {"", " Vantrel"},
      {"alice", " Vantrel   only processes of alice"},
      {"ev\x1bil", " Vantrel   only processes of ev\\x1bil"},
  };
  for (const Case& c : cases) {
    auto s = std::dynamic_pointer_cast<TableScreen>(
        NewTableScreen(std::make_shared<client::Client>(), 0, 0, 5s, c.onlyUser));
    s->Resize(120, 20);
    EXPECT_EQ(viewLines(*s).at(0), c.title);
  }
}

// A file held only through a memory mapping has no descriptor number to show.
TEST(TableScreenView, AMappingOnlyEntryShowsMemForItsFd) {
  auto s = newScreen();
  client::HiddenEntry mapped = entry(4242, "java", "/tmp/cache.bin", 30 * 1024 * 1024);
  mapped.FD = -1;
  mapped.Mode = "mem";
  scanned(*s, {mapped}, 30 * 1024 * 1024);
  const std::string row = viewLines(*s).at(3);
  size_t at = 0;
  for (const char* cell : {"4242", "java", "mem", "mem", "30.0M"}) {
    size_t found = row.find(cell, at);
    ASSERT_NE(found, std::string::npos) << cell << " in " << row;
    at = found + 1;
  }
  EXPECT_EQ(row.find("-1"), std::string::npos) << row;
}

}  // namespace
}  // namespace dorv::ui
