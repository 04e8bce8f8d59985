// The table screen: scans and their errors, the timer chain, notices, the keys, the sizes and the view.
#include <gtest/gtest.h>

#include "tests/ui_table/screen_helpers.h"
#include "tui/ui/tree_screen.h"

namespace dorv::ui {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The key hints that end every counts status line.
const char* kHints = "[r] rescan   [/] filter   [Enter] details   [v] tree   [q] quit";

// The expected status line: all hidden entries, how many pass the filter, and the formatted
// reclaimable total. For example, counts(2, 2, "6.0M") is the line after a two-entry scan
// totalling 6 MiB.
std::string counts(int all, int shown, const std::string& total) {
  return " Hidden files: " + std::to_string(all) + " (showing " + std::to_string(shown) +
         ")   Reclaimable space invisible to du/df's directory walk: " + total + "   " + kHints;
}

// Init batches the first scan Task with a Tick that fires after the configured interval.
TEST(TableScreenInit, StartsAScanAndTheTimer) {
  auto s = newScreen(5s);
  Cmd init = s->Init();
  ASSERT_EQ(init.kind(), Cmd::Kind::Batch);
  ASSERT_EQ(init.children().size(), 2u);
  EXPECT_EQ(init.children()[0].kind(), Cmd::Kind::Task);
  EXPECT_EQ(init.children()[1].kind(), Cmd::Kind::Tick);
  EXPECT_EQ(init.children()[1].after(), 5s);
}

// With a zero or negative interval there is no timer. Init returns only the scan, a tick message
// is ignored and Resumed gives no command, but r still rescans.
TEST(TableScreenInit, NoTimerWithoutAPositiveInterval) {
  for (std::chrono::nanoseconds interval : {0ns, std::chrono::nanoseconds(-1s)}) {
    auto s = newScreen(interval);
    EXPECT_EQ(s->Init().kind(), Cmd::Kind::Task);
    EXPECT_FALSE(s->Update(tickMsg{0}));
    EXPECT_FALSE(s->Resumed());
    EXPECT_EQ(press(*s, "r").kind(), Cmd::Kind::Task);
  }
}

// Before any scan, the status shows zero counts and "0B".
TEST(TableScreenView, BeforeTheFirstResult) {
  auto s = newScreen();
  auto lines = viewLines(*s);
  EXPECT_EQ(lines.at(0), " Vantrel");
  EXPECT_EQ(statusLine(*s), counts(0, 0, "0B"));
  EXPECT_EQ(lines.size(), 2u + 24u);  // title, status, a table 24 lines high
}

// Cells follow the daemon's order: PID, process, FD, mode, size, owner and path. Sizes are
// formatted, so 5 MiB shows as "5.0M" and 512 as "512B".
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
  // Each search starts just past the previous match, so the cells must appear in this
  // left-to-right order.
  for (const char* cell : {"4242", "nginx", "17", "wa", "5.0M", "www-data", "/var/log/nginx/access.log"}) {
    size_t found = row.find(cell, at);
    ASSERT_NE(found, std::string::npos) << cell << " in " << row;
    at = found + 1;
  }
  EXPECT_NE(lines.at(4).find("512B"), std::string::npos);
  // Rows keep the scan's order (4242 before 7) rather than being sorted by PID.
  EXPECT_EQ(rowPids(*s), (std::vector<int64_t>{4242, 7}));
}

TEST(TableScreenView, DaemonTextCannotReachTheTerminalRaw) {
  auto s = newScreen();
  // The literal is split after \x9b because a hex escape would otherwise also swallow the
  // following 2.
  scanned(*s, {entry(1, "evil\x1b]0;pwned\x07", "/tmp/a\nb\x9b" "2J")});
  std::string view = s->View();
  EXPECT_EQ(view.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(view.find("a\nb"), std::string::npos);
  EXPECT_NE(view.find("evil\\x1b]0;pwned\\x07"), std::string::npos);
  EXPECT_NE(view.find("/tmp/a\\x0ab\\x9b2J"), std::string::npos);
  // Error text is escaped in the status line too, not only in table cells.
  s->Update(scanErrMsg{client::DorvError("bad \x1b[2J reply")});
  EXPECT_EQ(statusLine(*s), " [!] bad \\x1b[2J reply");
}

// In these cases PID, FD, Mode, Size and Owner are fixed at 7, 4, 4, 8 and 10. The width minus 47
// is shared about three tenths to Process and the rest to Was at, with floors of 6 and 14. For
// example, width 100 leaves 53, which splits 15/38. The table is height − 6 high, at least 3, and
// always as wide as the screen.
TEST(TableScreenResize, ColumnWidthsFollowTheWidth) {
  struct Case {
    int width, height;
    int process, wasAt, tableHeight;
  } cases[] = {
      {100, 30, 15, 38, 24}, {80, 24, 9, 24, 18}, {67, 9, 6, 14, 3},
      {63, 40, 6, 14, 34},   {1, 1, 6, 14, 3},    {200, 10, 45, 108, 4},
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

// At width 100 Process is 15 columns: 14 characters plus "…". The long path is cut with "…" at the
// row's end, and no line exceeds 100 columns.
TEST(TableScreenResize, ALongPathEndsInAnEllipsisWithinTheWidth) {
  auto s = newScreen();
  s->Resize(100, 30);
  scanned(*s, {entry(1, "a-very-long-process-name", "/var/lib/" + std::string(200, 'x') + "/end")});
  for (const std::string& line : viewLines(*s)) EXPECT_LE(text::DisplayWidth(line), 100) << line;
  std::string row = tableLines(*s).at(1);
  EXPECT_EQ(row.substr(row.size() - std::string("x…").size()), "x…");
  EXPECT_NE(row.find("a-very-long-pr…"), std::string::npos);
}

// A zero width leaves the table unchanged, including its height: the 40 is not applied.
TEST(TableScreenResize, ZeroWidthKeepsTheTableAsItWas) {
  auto s = newScreen();
  s->Resize(100, 30);
  s->Resize(0, 40);
  EXPECT_EQ(s->table().Columns()[6].Width, 38);
  EXPECT_EQ(s->table().Height(), 24);
  EXPECT_EQ(s->table().Width(), 100);
}

// A scan error replaces the counts in the status line but keeps the rows, and Enter still opens
// details. Pressing r does not clear lastErr. Only the next successful result restores the counts.
TEST(TableScreenScan, ErrorsReplaceTheCountsAndKeepTheRows) {
  auto s = newScreen();
  scanned(*s, numbered(3), 12288);
  s->Update(scanErrMsg{client::DorvError("can't reach ravir at /run/dorv.sock (connection refused)")});
  EXPECT_EQ(statusLine(*s), " [!] can't reach ravir at /run/dorv.sock (connection refused)");
  EXPECT_EQ(s->table().RowCount(), 3u);
  EXPECT_EQ(press(*s, "enter").kind(), Cmd::Kind::Task);  // details still open
  press(*s, "r");
  EXPECT_EQ(s->lastErr(), "can't reach ravir at /run/dorv.sock (connection refused)");
  scanned(*s, numbered(1), 4096);
  EXPECT_EQ(statusLine(*s), counts(1, 1, "4.0K"));
}

// The cursor keeps its index and is clamped to the last row when fewer rows arrive: 10 becomes 3
// with four rows. It stays at 3 when thirty rows return. j moves down like "down".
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

// After an empty scan the cursor is -1. A later scan with rows keeps -1, and Enter does nothing
// until the first move selects row 0.
TEST(TableScreenScan, AnEmptyScanLeavesNoRowSelectedUntilAMove) {
  auto s = newScreen();
  scanned(*s, {});
  EXPECT_EQ(s->table().Cursor(), -1);
  EXPECT_FALSE(press(*s, "enter"));
  scanned(*s, numbered(5));
  EXPECT_EQ(s->table().Cursor(), -1);
  EXPECT_FALSE(press(*s, "enter"));
  press(*s, "down");
  EXPECT_EQ(s->table().Cursor(), 0);
}

// Each tick batches a rescan with a new Tick of the same interval. Running that Tick's function
// yields a tick the screen accepts.
TEST(TableScreenTimer, EachTickScansAndRearms) {
  auto s = newScreen(2s);
  s->Init();
  Cmd cmd = s->Update(tickMsg{0});
  ASSERT_EQ(cmd.kind(), Cmd::Kind::Batch);
  EXPECT_EQ(cmd.children()[0].kind(), Cmd::Kind::Task);
  EXPECT_EQ(cmd.children()[1].kind(), Cmd::Kind::Tick);
  EXPECT_EQ(cmd.children()[1].after(), 2s);
  auto next = std::any_cast<tickMsg>(cmd.children()[1].fn()());
  EXPECT_TRUE(s->Update(next));
}

// Resumed arms a fresh Tick, after which the tick from Init's chain is refused. This keeps two
// chains from rescanning side by side.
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

// A result shows its notice before the counts, joined by "  |  ", and asks for a rescan. The
// notice survives scans, ticks and errors. Only r clears it.
TEST(TableScreenNotice, AResultNoticeStaysUntilR) {
  auto s = newScreen();
  scanned(*s, numbered(2), 8192);
  Cmd cmd = s->Update(resultMsg{std::string("Freed 4.0K (PID 1000, fd 3)")});
  EXPECT_EQ(cmd.kind(), Cmd::Kind::Task);
  // substr(1) drops the counts line's leading space, since the combined line has its own.
  std::string withCounts = " Freed 4.0K (PID 1000, fd 3)  |  " + counts(2, 2, "8.0K").substr(1);
  EXPECT_EQ(statusLine(*s), withCounts);
  scanned(*s, numbered(2), 8192);
  s->Update(tickMsg{0});
  EXPECT_EQ(statusLine(*s), withCounts);
  s->Update(scanErrMsg{client::DorvError("timed out")});
  EXPECT_EQ(statusLine(*s), " Freed 4.0K (PID 1000, fd 3)  |  [!] timed out");
  EXPECT_EQ(press(*s, "r").kind(), Cmd::Kind::Task);
  EXPECT_EQ(statusLine(*s), " [!] timed out");
}

// A result whose value is not a string still triggers a rescan, but leaves the earlier notice
// unchanged.
TEST(TableScreenNotice, ResultsThatAreNoTextStillRescan) {
  auto s = newScreen();
  s->Update(resultMsg{std::string("SIGHUP sent to PID 7")});
  for (std::any value : {std::any(true), std::any(false), std::any(42)}) {
    EXPECT_EQ(s->Update(resultMsg{value}).kind(), Cmd::Kind::Task);
    EXPECT_EQ(s->notice(), "SIGHUP sent to PID 7");
  }
}

// q quits and r rescans on every press. Other keys go to the table, so "end" moves the cursor to
// the last of five rows. "Q", "alt+q" and "[q]" do nothing.
TEST(TableScreenKeys, QuitRescanAndOthersGoToTheTable) {
  auto s = newScreen();
  scanned(*s, numbered(5));
  EXPECT_EQ(press(*s, "q").kind(), Cmd::Kind::Quit);
  EXPECT_EQ(press(*s, "r").kind(), Cmd::Kind::Task);
  EXPECT_EQ(press(*s, "r").kind(), Cmd::Kind::Task);
  EXPECT_FALSE(press(*s, "Q"));
  EXPECT_FALSE(press(*s, "end"));
  EXPECT_EQ(s->table().Cursor(), 4);
  EXPECT_FALSE(press(*s, "alt+q"));
  EXPECT_FALSE(press(*s, "[q]"));
}

// Runs a Task's function and returns the screen it pushes. It returns null for any other command
// kind or message.
ScreenPtr pushedScreen(const Cmd& cmd) {
  if (cmd.kind() != Cmd::Kind::Task) return nullptr;
  Msg m = cmd.fn()();
  const auto* push = std::any_cast<pushMsg>(&m);
  return push == nullptr ? nullptr : push->screen;
}

// The filter keeps the two nginx rows and Enter ends the filter input. "down" then selects the
// second filtered row, so the detail shows /var/log/c.log: the cursor indexes filtered rows, not
// all rows.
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

// The tree is built from every scanned entry regardless of the filter, with its roots sorted "tmp"
// before "var".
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

}  // namespace
}  // namespace dorv::ui
