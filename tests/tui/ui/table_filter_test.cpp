// The filter line: opening it, typing, applying with enter, clearing with esc, and what passes.
#include <gtest/gtest.h>

#include "tests/tui/ui/screen_helpers.h"

namespace dorv::ui {
namespace {

using namespace testing;

// Each entry is picked to separate one matching rule. Entries 1 and 2 differ in case only. Entry 3
// carries non-ASCII letters. PID 1234 belongs to cron, while the text 1234 sits inside the paths
// of entries 4 and 6, once before " pg" and once after it.
std::vector<client::HiddenEntry> sample() {
  return {
      entry(1, "nginx", "/var/log/nginx/access.log"),
      entry(2, "bash", "/tmp/NGINX-cache/x"),
      entry(3, "Straße", "/srv/ÄRGER/data"),
      entry(4, "postgres", "/var/lib/pg 1234/wal"),
      entry(1234, "cron", "/var/spool/c"),
      entry(6, "pg", "/var/lib/1234 pg/wal"),
  };
}

// The filter opens with "/", takes the text, and is applied only on enter. Every case in
// WhatPasses therefore closes the line before the rows are checked.
void applyFilter(TableScreen& s, const std::string& typed) {
  press(s, "/");
  type(s, typed);
  press(s, "enter");
}

// Matching is a case-insensitive substring search on name and path, after blanks are trimmed.
// Blank input keeps every row. "1234" gives {4, 6}, not cron, so the PID is never matched. "pg
// 1234" matches only entry 4, so the text is one substring and not separate words. "STRASSE"
// misses "Straße", so ß is not folded to ss. The wanted lists keep scan order (1234 before 6), so
// filtering never sorts.
TEST(Filter, WhatPasses) {
  struct Case {
    std::string typed;
    std::vector<int64_t> want;
  } cases[] = {
      {"", {1, 2, 3, 4, 1234, 6}},
      {"   ", {1, 2, 3, 4, 1234, 6}},
      {"nginx", {1, 2}},
      {"  NGINX  ", {1, 2}},
      {"NgInX", {1, 2}},
      {"ärger", {3}},
      {"STRASSE", {}},
      {"straße", {3}},
      {"log/nginx/a", {1}},
      {"pg 1234", {4}},
      {"1234", {4, 6}},
      {"zzz", {}},
  };
  // Each case uses a fresh screen, so no applied filter carries over from the previous case.
  for (const Case& c : cases) {
    auto s = newScreen();
    scanned(*s, sample(), 99);
    applyFilter(*s, c.typed);
    EXPECT_FALSE(s->filtering());
    EXPECT_EQ(rowPids(*s), c.want) << "filter \"" << c.typed << "\"";
    // ASSERT stops this case before the loop below could index past the filtered entries.
    ASSERT_EQ(s->filteredCount(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(s->filteredEntry(i).PID, c.want[i]);
  }
}

// While the line is open, keys that normally act ("q" quits, "r" rescans, "j"/"G" move) only add
// their text. "down" adds nothing, which is why the value is "qrv/jG".
TEST(Filter, TypingChangesNothingUntilEnterAndKeysAreText) {
  auto s = newScreen();
  scanned(*s, sample());
  Cmd focus = press(*s, "/");
  EXPECT_TRUE(focus);
  EXPECT_TRUE(s->filtering());
  for (const char* k : {"q", "r", "v", "/", "j", "down", "G"}) {
    Cmd cmd = press(*s, k);
    EXPECT_NE(cmd.kind(), Cmd::Kind::Quit) << k;
  }
  EXPECT_TRUE(s->filtering());
  EXPECT_EQ(s->filterValue(), "qrv/jG");
  // Typing alone leaves the cursor, the count and the status as they were, because nothing is
  // applied before enter.
  EXPECT_EQ(s->table().Cursor(), 0);
  EXPECT_EQ(s->filteredCount(), 6u);
  EXPECT_EQ(statusLine(*s).find(" Hidden files: 6 (showing 6)"), 0u);
  // The open filter line takes the third line of the view, between the status and the table.
  EXPECT_EQ(viewLines(*s).at(2), "> qrv/jG");
}

// No scan is needed: the placeholder shows whenever the input is empty, and the table header moves
// one line down to make room for it.
TEST(Filter, EmptyInputShowsThePlaceholderOnItsOwnLine) {
  auto s = newScreen();
  press(*s, "/");
  auto lines = viewLines(*s);
  EXPECT_EQ(lines.at(2), "> Filter by process name / path (Enter to apply, Esc to clear)");
  EXPECT_EQ(lines.at(3).find(" PID"), 0u);
  press(*s, "esc");
  // After esc the header returns to the third line, so a closed filter takes no space.
  EXPECT_EQ(viewLines(*s).at(2).find(" PID"), 0u);
}

// filterText is the applied form, trimmed and lower-cased. filterValue keeps the raw input, which
// is what reopening the line shows.
TEST(Filter, EnterKeepsTheTypedTextAndEscClearsEverything) {
  auto s = newScreen();
  scanned(*s, sample(), 600);
  applyFilter(*s, "  NGINX  ");
  EXPECT_EQ(s->filterText(), "nginx");
  EXPECT_EQ(s->filterValue(), "  NGINX  ");
  // The 600 bytes passed to scanned print as "600B".
  EXPECT_EQ(statusLine(*s).find(" Hidden files: 6 (showing 2)   Reclaimable space invisible to du/df's directory walk: 600B"), 0u);
  press(*s, "/");
  EXPECT_EQ(viewLines(*s).at(2), ">   NGINX");
  // Esc clears both the applied and the typed text, not just the open line.
  press(*s, "esc");
  EXPECT_FALSE(s->filtering());
  EXPECT_EQ(s->filterText(), "");
  EXPECT_EQ(s->filterValue(), "");
  EXPECT_EQ(s->filteredCount(), 6u);
}

// "nginx" is applied, then the line is reopened and "-cache" is added, so "nginx-cache" is typed
// but not yet applied. The rescan adds PID 9 and still filters by "nginx", giving 1, 2 and 9.
// Enter then applies "nginx-cache", which only entry 2's path "/tmp/NGINX-cache/x" contains. 12345
// bytes is about 12.06 KiB, shown as "12.1K".
TEST(Filter, RescansKeepTheAppliedFilterNotTheTypedOne) {
  auto s = newScreen();
  scanned(*s, sample());
  applyFilter(*s, "nginx");
  press(*s, "/");
  type(*s, "-cache");
  auto more = sample();
  more.push_back(entry(9, "NGINX-worker", "/x"));
  scanned(*s, more, 12345);
  EXPECT_EQ(rowPids(*s), (std::vector<int64_t>{1, 2, 9}));
  EXPECT_TRUE(s->filtering());
  press(*s, "enter");
  EXPECT_EQ(rowPids(*s), (std::vector<int64_t>{2}));
  EXPECT_EQ(statusLine(*s).find(" Hidden files: 7 (showing 1)   Reclaimable space invisible to du/df's directory walk: 12.1K"), 0u);
}

// With no row passing, the cursor is -1 and enter returns an empty command, so no detail screen
// opens.
TEST(Filter, NothingPassesAndEnterOpensNothing) {
  auto s = newScreen();
  scanned(*s, sample());
  applyFilter(*s, "no such thing");
  EXPECT_EQ(s->table().Cursor(), -1);
  EXPECT_FALSE(press(*s, "enter"));
  EXPECT_EQ(statusLine(*s).find(" Hidden files: 6 (showing 0)"), 0u);
}

// An open filter line does not swallow messages. A tick still returns its scan-and-rearm batch, a
// failed scan still sets the status, and a result still starts a rescan, all without closing the
// line.
TEST(Filter, ScanMessagesAreStillHandledWhileTyping) {
  auto s = newScreen();
  press(*s, "/");
  EXPECT_EQ(s->Update(tickMsg{0}).kind(), Cmd::Kind::Batch);
  scanFailed(*s, "boom");
  EXPECT_EQ(statusLine(*s), " [!] boom");
  EXPECT_EQ(s->Update(resultMsg{std::string("done")}).kind(), Cmd::Kind::Task);
  EXPECT_TRUE(s->filtering());
}

}  // namespace
}  // namespace dorv::ui
