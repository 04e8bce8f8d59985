// The tree screen: rows from the path tree, opening and closing, the cursor, files and the view.
#include "tui/ui/tree_screen.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/tui/ui/mouse_steps.h"
#include "tui/text/width.h"
#include "tui/ui/detail_screen.h"

namespace dorv::ui {
namespace {

using testing::expectMouseSteps;

// All entries share pid 1 and fd 3 unless given. The tree groups entries by path, so several
// entries with one path make one file row.
client::HiddenEntry entry(std::string path, int64_t size = 1024, int64_t pid = 1) {
  client::HiddenEntry e;
  e.PID = pid;
  e.FD = 3;
  e.Comm = "proc";
  e.Path = std::move(path);
  e.Size = size;
  return e;
}

// dir() pads directory rows to this width too.
constexpr int kWidth = 300;  // the status on one line

// Casts the screen to TreeScreen for its cursor() and rows(); 30 lines fit every row of the small
// trees below.
std::shared_ptr<TreeScreen> tree(const std::vector<client::HiddenEntry>& entries) {
  auto s = std::dynamic_pointer_cast<TreeScreen>(NewTreeScreen(std::make_shared<client::Client>(), entries));
  s->Resize(kWidth, 30);
  return s;
}

Cmd press(TreeScreen& s, const std::string& key) { return s.Update(term::KeyMsg{key}); }

// The row lines of the view, as text, after the title bar and the status line; blank lines
// below the last row and the blanks that end each line are left out.
std::vector<std::string> rowLines(TreeScreen& s) {
  // n counts every line, so the first two, title and status, are skipped even when blank.
  std::vector<std::string> out;
  std::istringstream in(text::StripAnsi(s.View()));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (n++ >= 2 && !line.empty()) out.push_back(line);
  }
  return out;
}

// A directory row: its name on the left, its total at the right edge of the given width.
std::string dir(const std::string& left, const std::string& total, int width = kWidth) {
  // The padding uses display widths, not byte lengths, because the arrow marks take several bytes
  // but fewer columns.
  return left + std::string(static_cast<size_t>(width - text::DisplayWidth(left) - text::DisplayWidth(total)), ' ') +
         total;
}

// Under var the total is 2048 + 10 = 2058 bytes, shown as 2.0K; tmp holds 1536 bytes, shown as
// 1.5K.
const std::vector<client::HiddenEntry> kLogs = {entry("/var/log/a.log", 2048), entry("/var/log/b.log", 10),
                                                entry("/tmp/x", 1536)};

TEST(TreeScreen, StartsWithTheRootsChildrenClosedAndSorted) {
  auto s = tree(kLogs);
  // tmp comes before var, and Init gives no command.
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{dir("▸ tmp/", "1.5K"), dir("▸ var/", "2.0K")}));
  EXPECT_EQ(s->cursor(), 0);
  EXPECT_FALSE(s->Init());
}

TEST(TreeScreen, OpeningDirectoriesShowsTheirChildrenIndented) {
  auto s = tree(kLogs);
  // The cursor goes to var and enter opens it without a command, then j moves to log and space
  // opens it too. Files are indented four more columns than their directory.
  press(*s, "down");
  EXPECT_FALSE(press(*s, "enter"));
  press(*s, "j");
  press(*s, " ");
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{dir("▸ tmp/", "1.5K"), dir("▾ var/", "2.0K"),
                                                    dir("  ▾ log/", "2.0K"), "      a.log  [2.0K]",
                                                    "      b.log  [10B]"}));
  EXPECT_EQ(s->cursor(), 2);
}

TEST(TreeScreen, ClosingKeepsTheCursorAndReopeningKeepsWhatWasOpen) {
  // Var and log are opened, then up and enter close var. The cursor stays on var's row 1, and
  // reopening var shows log still open, five rows.
  auto s = tree(kLogs);
  press(*s, "down");
  press(*s, "enter");
  press(*s, "down");
  press(*s, "enter");
  press(*s, "up");
  press(*s, "enter");
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{dir("▸ tmp/", "1.5K"), dir("▸ var/", "2.0K")}));
  EXPECT_EQ(s->cursor(), 1);
  press(*s, "enter");
  EXPECT_EQ(rowLines(*s).size(), 5u);
}

TEST(TreeScreen, SortsByBytes) {
  // Byte order puts "B" (0x42) before "_" (0x5F) before "a" (0x61) before "ab", and "Ä" last,
  // because its UTF-8 lead byte is 0xC3.
  auto s = tree({entry("/a"), entry("/B"), entry("/ab"), entry("/_"), entry("/Ä")});
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{"  B  [1.0K]", "  _  [1.0K]", "  a  [1.0K]",
                                                    "  ab  [1.0K]", "  Ä  [1.0K]"}));
}

TEST(TreeScreen, AFileRowSumsItsEntriesAndCountsTheirFds) {
  // Three entries at /x make one row of 3 × 1024 bytes with "3 fds"; y, a single entry, shows no
  // count.
  auto s = tree({entry("/x", 1024, 1), entry("/x", 1024, 2), entry("/x", 1024, 3), entry("/y", 5)});
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{"  x  [3.0K, 3 fds]", "  y  [5B]"}));
}

TEST(TreeScreen, SizesThatWouldOverflowStayAtTheLargest) {
  // Two sizes near the int64 limit would overflow when summed. The total stays at the largest
  // int64, which divided by 2^40 is about 8388608, shown as 8388608.0T.
  const int64_t big = std::numeric_limits<int64_t>::max() - 10;
  auto s = tree({entry("/x", big), entry("/x", big)});
  EXPECT_EQ(rowLines(*s).at(0), "  x  [8388608.0T, 2 fds]");
}

// largestEntry returns a pointer into the given vector, nullptr for an empty one. Ties go to the
// earliest: {30, 10, 30} gives 0, and {-1, 0} gives 1.
TEST(TreeScreen, LargestEntryTakesTheFirstOfTheLargest) {
  struct Case {
    std::vector<int64_t> sizes;
    int want;  // index, -1 for none
  } cases[] = {
      {{}, -1}, {{7}, 0}, {{10, 30, 30}, 1}, {{30, 10, 30}, 0}, {{5, 5, 5}, 0}, {{-1, 0}, 1},
  };
  for (const Case& c : cases) {
    std::vector<client::HiddenEntry> entries;
    for (int64_t size : c.sizes) entries.push_back(entry("/x", size));
    const client::HiddenEntry* got = largestEntry(entries);
    if (c.want < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_EQ(got, &entries[static_cast<size_t>(c.want)]) << c.sizes.size();
    }
  }
}

TEST(TreeScreen, EnterOnAFileOpensItsLargestEntry) {
  // The sole row, /f, is under the cursor. Sizes 10, 30, 30 make pid 200 the largest and first of
  // its equals, so the pushed detail screen is about pid 200, and pid 300 must not head it.
  auto s = tree({entry("/f", 10, 100), entry("/f", 30, 200), entry("/f", 30, 300)});
  Cmd cmd = press(*s, "enter");
  ASSERT_EQ(cmd.kind(), Cmd::Kind::Task);
  Msg m = cmd.fn()();
  auto* push = std::any_cast<pushMsg>(&m);
  ASSERT_NE(push, nullptr);
  ASSERT_NE(dynamic_cast<DetailScreen*>(push->screen.get()), nullptr);
  push->screen->Resize(120, 40);
  std::string view = text::StripAnsi(push->screen->View());
  // The entry of the largest size, first of its equals; the others are its file's other holders.
  EXPECT_NE(view.find("PID 200 - proc"), std::string::npos) << view;
  EXPECT_EQ(view.find("PID 300 - proc"), std::string::npos) << view;
}

TEST(TreeScreen, ANodeThatIsBothDirectoryAndFileActsAsADirectory) {
  // /a/b is both a file (1B) and the directory of c (2B), so b shows as a directory with 3B. Enter
  // opens and closes it without a command, so it never opens as a file.
  auto s = tree({entry("/a/b", 1), entry("/a/b/c", 2)});
  press(*s, "enter");
  press(*s, "down");
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{dir("▾ a/", "3B"), dir("  ▸ b/", "3B")}));
  EXPECT_FALSE(press(*s, "enter"));
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{dir("▾ a/", "3B"), dir("  ▾ b/", "3B"), "      c  [2B]"}));
  EXPECT_FALSE(press(*s, "enter"));
  EXPECT_EQ(rowLines(*s).size(), 2u);
}

TEST(TreeScreen, TheCursorStopsAtBothEnds) {
  // There are only two rows: up at row 0 stays, and the second j at row 1 stays.
  auto s = tree(kLogs);
  press(*s, "up");
  EXPECT_EQ(s->cursor(), 0);
  press(*s, "down");
  press(*s, "down");
  press(*s, "k");
  press(*s, "j");
  press(*s, "j");
  EXPECT_EQ(s->cursor(), 1);
}

TEST(TreeScreen, NothingToShow) {
  // A path of "/" or "" names no row, so both lists show only the placeholder. No key moves or
  // opens anything there, but q still pops with no result.
  for (auto entries : {std::vector<client::HiddenEntry>{}, std::vector<client::HiddenEntry>{entry("/"), entry("")}}) {
    auto s = tree(entries);
    EXPECT_EQ(rowLines(*s), (std::vector<std::string>{"  (nothing to show)"}));
    for (const char* k : {"enter", " ", "up", "down"}) EXPECT_FALSE(press(*s, k));
    EXPECT_EQ(s->cursor(), 0);
    Cmd pop = press(*s, "q");
    ASSERT_EQ(pop.kind(), Cmd::Kind::Task);
    EXPECT_FALSE(std::any_cast<popMsg>(pop.fn()()).result.has_value());
  }
}

TEST(TreeScreen, EscAndQPopAndOtherMessagesAreIgnored) {
  auto s = tree(kLogs);
  // Each pop is a task whose popMsg has no result.
  for (const char* k : {"esc", "q"}) {
    Cmd cmd = press(*s, k);
    ASSERT_EQ(cmd.kind(), Cmd::Kind::Task);
    EXPECT_FALSE(std::any_cast<popMsg>(cmd.fn()()).result.has_value());
  }
  // A result message, a resize message and an unbound key all give no command and leave the two
  // rows as they were.
  EXPECT_FALSE(s->Update(resultMsg{std::string("Freed 1.0K (PID 1, fd 3)")}));
  EXPECT_FALSE(s->Update(term::WindowSizeMsg{10, 10}));
  EXPECT_FALSE(press(*s, "x"));
  EXPECT_EQ(rowLines(*s).size(), 2u);
}

// Five row lines: pgdown moves five rows, from 1 to 6, and the window scrolls until row 6 is its
// last line (102 to 106). k from 29 to 28 stays in sight, so the window does not move. pgup from
// 28 to 23 makes row 23 the first line.
TEST(TreeScreen, TitleStatusAndAWindowOfRowsThatFollowsTheCursor) {
  std::vector<client::HiddenEntry> many;
  for (int i = 0; i < 30; ++i) many.push_back(entry("/f" + std::to_string(100 + i)));
  auto s = tree(many);
  s->Resize(kWidth, 7);  // five rows under the title and the status
  std::string view = text::StripAnsi(s->View());
  std::istringstream in(view);
  std::string title, status;
  std::getline(in, title);
  std::getline(in, status);
  EXPECT_EQ(title.substr(0, 18), " Hidden filesystem");
  EXPECT_EQ(text::DisplayWidth(title), kWidth);
  // The status text is found at column 1, after the one character in front of it.
  EXPECT_EQ(status.find(" Reconstructed from paths that no longer exist on disk, but are still backing live "
                        "process fds.   [Enter/Space] expand / open   [Esc] back"),
            1u);
  struct Step {
    std::string key;
    int cursor;
    std::string first, last;  // the rows in sight
  } steps[] = {
      {"j", 1, "f100", "f104"},      {"pgdown", 6, "f102", "f106"}, {"G", 29, "f125", "f129"},
      {"k", 28, "f125", "f129"},     {"pgup", 23, "f123", "f127"},  {"g", 0, "f100", "f104"},
  };
  for (const Step& step : steps) {
    press(*s, step.key);
    EXPECT_EQ(s->cursor(), step.cursor) << step.key;
    auto rows = rowLines(*s);
    ASSERT_EQ(rows.size(), 5u) << step.key;
    EXPECT_EQ(rows.front(), "  " + step.first + "  [1.0K]") << step.key;
    EXPECT_EQ(rows.back(), "  " + step.last + "  [1.0K]") << step.key;
  }
}

// srv is a file of 100 bytes as well as a directory: a holds 1024 + 2 × 1024 = 3072 and b 512, so
// srv's total is 3684, shown as 3.6K. Only srv and z are top-level rows.
TEST(TreeScreen, DirectoriesShowTheTotalOfEveryFileBelow) {
  auto s = tree({entry("/srv/a/x", 1024), entry("/srv/a/y", 1024, 2), entry("/srv/a/y", 1024, 3),
                 entry("/srv/b", 512), entry("/srv", 100), entry("/z", 1)});
  const auto& rows = s->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size, 3 * 1024 + 512 + 100) << "a node that is a file as well counts its own entries";
  press(*s, "enter");
  press(*s, "down");
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{dir("▾ srv/", "3.6K"), dir("  ▸ a/", "3.0K"), "    b  [512B]",
                                                    "  z  [1B]"}));
}

TEST(TreeScreen, ANarrowRowCutsTheNameAndKeepsTheTotal) {
  // At 20 columns the directory row cuts its name to 11 d's and "…" and keeps "2.0K" at the right
  // edge. The file row's size comes after its name, so it is cut along with the name. No line may
  // pass 20 columns.
  auto s = tree({entry("/" + std::string(40, 'd') + "/f", 2048), entry("/" + std::string(40, 'e'), 5)});
  s->Resize(20, 30);
  press(*s, "down");
  std::vector<std::string> rows;
  std::istringstream in(text::StripAnsi(s->View()));
  for (std::string line; std::getline(in, line);) {
    EXPECT_LE(text::DisplayWidth(line), 20) << line;
    if (line.find("ddd") != std::string::npos || line.find("eee") != std::string::npos) rows.push_back(line);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{dir("▸ ddddddddddd…", "2.0K", 20), "  eeeeeeeeeeeeeeeee…"}));
}

TEST(TreeScreen, LeftClosesOrGoesToTheParentRightOpens) {
  // Right opens a closed directory and does nothing on an open one or a file. Left on a row inside
  // a directory moves to that directory; left on an open directory closes it; left on a closed
  // top-level row, like a or the file e reached by G, does nothing.
  auto s = tree({entry("/a/b/c"), entry("/a/d"), entry("/e")});
  struct Step {
    std::string key;
    int cursor;
    size_t rows;
  } steps[] = {
      {"right", 0, 4},  // a opens: a, b, d, e
      {"right", 0, 4},  // already open
      {"down", 1, 4},   {"right", 1, 5},  // b opens: a, b, c, d, e
      {"down", 2, 5},   {"right", 2, 5},  // a file: nothing
      {"left", 1, 5},   // c's parent
      {"left", 1, 4},   // b closes
      {"left", 0, 4},   // a
      {"left", 0, 2},   // a closes
      {"left", 0, 2},   // a top-level row has no parent row
      {"G", 1, 2},      {"left", 1, 2},
  };
  for (const Step& step : steps) {
    press(*s, step.key);
    EXPECT_EQ(s->cursor(), step.cursor) << step.key << " to " << step.cursor;
    EXPECT_EQ(s->rows().size(), step.rows) << step.key << " to " << step.cursor;
  }
}

// The wheel moves the cursor three rows, stopping at 0. A left press on a row line selects offset
// + (y - 2): after two wheel steps the window shows rows 2 to 6, so y = 2 selects row 2. Presses
// on the status line, other buttons and releases change nothing.
TEST(TreeScreen, TheWheelMovesTheCursorAndAClickSelectsARow) {
  std::vector<client::HiddenEntry> many;
  for (int i = 0; i < 30; ++i) many.push_back(entry("/f" + std::to_string(100 + i)));
  auto s = tree(many);
  s->Resize(kWidth, 7);  // rows on lines 2 to 6
  s->View();
  using Kind = term::MouseMsg::Kind;
  expectMouseSteps(*s, [&] { return s->cursor(); }, {
      {{.kind = Kind::WheelDown}, 3},
      {{.kind = Kind::WheelDown}, 6},
      {{.kind = Kind::WheelUp}, 3},
      {{.kind = Kind::Press, .button = 0, .x = 5, .y = 2}, 2},  // the first row in sight
      {{.kind = Kind::Press, .button = 0, .x = 5, .y = 6}, 6},
      {{.kind = Kind::Press, .button = 0, .x = 5, .y = 1}, 6},  // the status line
      {{.kind = Kind::Press, .button = 2, .x = 5, .y = 3}, 6},  // not the left button
      {{.kind = Kind::Release, .button = 0, .x = 5, .y = 3}, 6},
      {{.kind = Kind::WheelUp}, 3},
      {{.kind = Kind::WheelUp}, 0},
      {{.kind = Kind::WheelUp}, 0},
  });
}

TEST(TreeScreen, HelpNamesEveryKey) {
  auto s = tree(kLogs);
  std::string keys;
  // Every listed key must appear somewhere in the joined help text; TakesText is false for this
  // screen.
  for (const HelpKey& k : s->HelpKeys()) keys += k.keys + " ";
  for (const char* k : {"↑/k", "↓/j", "pgup", "pgdown", "g", "G", "enter", "→", "←", "esc", "q", "?"}) {
    EXPECT_NE(keys.find(k), std::string::npos) << k;
  }
  EXPECT_FALSE(s->TakesText());
}

TEST(TreeScreen, NamesFromTheDaemonAreShownEscaped) {
  // Each control byte in a name is shown as \x and two hex digits: ESC as \x1b and newline as
  // \x0a, so each name stays on one row. tmp totals 2 × 1024 bytes.
  auto s = tree({entry("/tmp/\x1b[2Jx"), entry("/tmp/d\ne/f")});
  press(*s, "enter");
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{dir("▾ tmp/", "2.0K"), "    \\x1b[2Jx  [1.0K]",
                                                    dir("  ▸ d\\x0ae/", "1.0K")}));
}

}  // namespace
}  // namespace dorv::ui

namespace dorv::ui {
namespace {

// Opened from the tree, the detail screen still names the other process that holds the file.
TEST(TreeScreen, TheDetailOfASharedFileNamesTheOtherHolder) {
  // Both entries have the same path, size, device major 8 and inode 77, and only pid and comm
  // differ. Pid 200 is the first of the largest, so its detail is the one opened.
  client::HiddenEntry mine = entry("/var/log/app.log", 30, 200);
  client::HiddenEntry theirs = entry("/var/log/app.log", 30, 300);
  theirs.Comm = "logrotate";
  for (client::HiddenEntry* e : {&mine, &theirs}) {
    e->DevMajor = 8;
    e->Inode = 77;
  }
  auto s = tree({mine, theirs, entry("/tmp/other", 5, 400)});
  // Rows: tmp, var; then var opens to log, and log to app.log.
  for (const char* key : {"down", "enter", "down", "enter", "down"}) press(*s, key);
  ASSERT_EQ(s->rows().at(static_cast<size_t>(s->cursor())).label, "app.log");
  // The command is run without checking its kind; the assert on push catches any message that is
  // not a push.
  Msg m = press(*s, "enter").fn()();
  auto* push = std::any_cast<pushMsg>(&m);
  ASSERT_NE(push, nullptr);
  push->screen->Resize(120, 40);
  const std::string view = text::StripAnsi(push->screen->View());
  EXPECT_NE(view.find("also held"), std::string::npos) << view;
  EXPECT_NE(view.find("logrotate"), std::string::npos) << view;
}

}  // namespace
}  // namespace dorv::ui
