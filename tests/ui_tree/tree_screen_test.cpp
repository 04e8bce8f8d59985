// The tree screen: rows from the path tree, opening and closing, the cursor, files and the view.
#include "tui/ui/tree_screen.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tui/text/width.h"
#include "tui/ui/detail_screen.h"

namespace dorv::ui {
namespace {

// A size of 1024 renders as "[1.0K]" in file rows.
client::HiddenEntry entry(std::string path, int64_t size = 1024, int64_t pid = 1) {
  client::HiddenEntry e;
  e.PID = pid;
  e.FD = 3;
  e.Comm = "proc";
  e.Path = std::move(path);
  e.Size = size;
  return e;
}

// Width 300 keeps rows from being cut, so row text can be compared whole.
std::shared_ptr<TreeScreen> tree(const std::vector<client::HiddenEntry>& entries) {
  auto s = std::dynamic_pointer_cast<TreeScreen>(NewTreeScreen(std::make_shared<client::Client>(), entries));
  s->Resize(300, 10);
  return s;
}

Cmd press(TreeScreen& s, const std::string& key) { return s.Update(term::KeyMsg{key}); }

// The row lines of the view, as text, after the title bar and the status line.
std::vector<std::string> rowLines(TreeScreen& s) {
  std::vector<std::string> out;
  std::istringstream in(text::StripAnsi(s.View()));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (n++ >= 2) out.push_back(line);
  }
  return out;
}

// Two files share /var/log and one sits under /tmp, giving two root directories.
const std::vector<client::HiddenEntry> kLogs = {entry("/var/log/a.log", 2048), entry("/var/log/b.log", 10),
                                                entry("/tmp/x", 1536)};

// The root's children start closed and sorted, and Init returns no command.
TEST(TreeScreen, StartsWithTheRootsChildrenClosedAndSorted) {
  auto s = tree(kLogs);
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{"▸ tmp/", "▸ var/"}));
  EXPECT_EQ(s->cursor(), 0);
  EXPECT_FALSE(s->Init());
}

// Enter and space both toggle a directory without returning a command. Open directories show ▾ and
// closed ones ▸, and each level indents two spaces. File rows fill the marker's place with two
// spaces, so depth-two files start after six spaces.
TEST(TreeScreen, OpeningDirectoriesShowsTheirChildrenIndented) {
  auto s = tree(kLogs);
  press(*s, "down");
  EXPECT_FALSE(press(*s, "enter"));
  press(*s, "j");
  press(*s, " ");
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{"▸ tmp/", "▾ var/", "  ▾ log/", "      a.log  [2.0K]",
                                                    "      b.log  [10B]"}));
  EXPECT_EQ(s->cursor(), 2);
}

// Closing var hides log/ but remembers it was open, so reopening var shows all five rows again.
TEST(TreeScreen, ClosingKeepsTheCursorAndReopeningKeepsWhatWasOpen) {
  auto s = tree(kLogs);
  press(*s, "down");
  press(*s, "enter");
  press(*s, "down");
  press(*s, "enter");
  press(*s, "up");
  press(*s, "enter");
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{"▸ tmp/", "▸ var/"}));
  EXPECT_EQ(s->cursor(), 1);
  press(*s, "enter");
  EXPECT_EQ(rowLines(*s).size(), 5u);
}

// Names compare as raw bytes: "B" before "_" before "a", "a" before "ab", and "Ä" last because its
// UTF-8 lead byte is above every ASCII byte.
TEST(TreeScreen, SortsByBytes) {
  auto s = tree({entry("/a"), entry("/B"), entry("/ab"), entry("/_"), entry("/Ä")});
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{"  B  [1.0K]", "  _  [1.0K]", "  a  [1.0K]",
                                                    "  ab  [1.0K]", "  Ä  [1.0K]"}));
}

// Entries with the same path merge into one row. Three 1024-byte entries sum to "3.0K", and the fd
// count appears only when there is more than one.
TEST(TreeScreen, AFileRowSumsItsEntriesAndCountsTheirFds) {
  auto s = tree({entry("/x", 1024, 1), entry("/x", 1024, 2), entry("/x", 1024, 3), entry("/y", 5)});
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{"  x  [3.0K, 3 fds]", "  y  [5B]"}));
}

// Adding the two sizes would pass the int64 maximum, so the sum stops at the largest value instead
// of wrapping negative.
TEST(TreeScreen, SizesThatWouldOverflowStayAtTheLargest) {
  const int64_t big = std::numeric_limits<int64_t>::max() - 10;
  auto s = tree({entry("/x", big), entry("/x", big)});
  EXPECT_EQ(rowLines(*s).at(0), "  x  [8388608.0T, 2 fds]");
}

// Returns a pointer into the given vector to the first entry with the greatest size, or null when
// it is empty. So {10, 30, 30} picks index 1, and {-1, 0} picks index 1.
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

// Two entries tie at size 30, so Enter opens the detail of the first, PID 200, and PID 300 appears
// nowhere.
TEST(TreeScreen, EnterOnAFileOpensItsLargestEntry) {
  auto s = tree({entry("/f", 10, 100), entry("/f", 30, 200), entry("/f", 30, 300)});
  Cmd cmd = press(*s, "enter");
  ASSERT_EQ(cmd.kind(), Cmd::Kind::Task);
  Msg m = cmd.fn()();
  auto* push = std::any_cast<pushMsg>(&m);
  ASSERT_NE(push, nullptr);
  ASSERT_NE(dynamic_cast<DetailScreen*>(push->screen.get()), nullptr);
  push->screen->Resize(120, 40);
  std::string view = text::StripAnsi(push->screen->View());
  EXPECT_NE(view.find("200"), std::string::npos);
  EXPECT_EQ(view.find("300"), std::string::npos);
}

// /a/b has its own entry and a child, so it is shown and toggled as a directory. Its own entry
// gets no file row, and Enter opens no detail.
TEST(TreeScreen, ANodeThatIsBothDirectoryAndFileActsAsADirectory) {
  auto s = tree({entry("/a/b", 1), entry("/a/b/c", 2)});
  press(*s, "enter");
  press(*s, "down");
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{"▾ a/", "  ▸ b/"}));
  EXPECT_FALSE(press(*s, "enter"));
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{"▾ a/", "  ▾ b/", "      c  [2B]"}));
  EXPECT_FALSE(press(*s, "enter"));
  EXPECT_EQ(rowLines(*s).size(), 2u);
}

// The cursor clamps at 0 and at the last row, index 1.
TEST(TreeScreen, TheCursorStopsAtBothEnds) {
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

// "/" and "" name no node, so both inputs show the "(nothing to show)" line. Every key but q is
// inert, and q pops with no result.
TEST(TreeScreen, NothingToShow) {
  for (auto entries : {std::vector<client::HiddenEntry>{}, std::vector<client::HiddenEntry>{entry("/"), entry("")}}) {
    auto s = tree(entries);
    std::string view = text::StripAnsi(s->View());
    EXPECT_EQ(view.substr(view.size() - 20), "\n  (nothing to show)");
    for (const char* k : {"enter", " ", "up", "down"}) EXPECT_FALSE(press(*s, k));
    EXPECT_EQ(s->cursor(), 0);
    Cmd pop = press(*s, "q");
    ASSERT_EQ(pop.kind(), Cmd::Kind::Task);
    EXPECT_FALSE(std::any_cast<popMsg>(pop.fn()()).result.has_value());
  }
}

// Esc and q both pop with no result. Results, window sizes and other keys are ignored.
TEST(TreeScreen, EscAndQPopAndOtherMessagesAreIgnored) {
  auto s = tree(kLogs);
  for (const char* k : {"esc", "q"}) {
    Cmd cmd = press(*s, k);
    ASSERT_EQ(cmd.kind(), Cmd::Kind::Task);
    EXPECT_FALSE(std::any_cast<popMsg>(cmd.fn()()).result.has_value());
  }
  EXPECT_FALSE(s->Update(resultMsg{std::string("Freed 1.0K (PID 1, fd 3)")}));
  EXPECT_FALSE(s->Update(term::WindowSizeMsg{10, 10}));
  EXPECT_FALSE(press(*s, "x"));
  EXPECT_EQ(rowLines(*s).size(), 2u);
}

// A height of 5 still lists all 30 rows. The title is padded to the full 300 columns, and the
// status text begins after one leading column.
TEST(TreeScreen, TitleStatusAndEveryRowWhateverTheHeight) {
  std::vector<client::HiddenEntry> many;
  for (int i = 0; i < 30; ++i) many.push_back(entry("/f" + std::to_string(100 + i)));
  auto s = tree(many);
  s->Resize(300, 5);
  std::string view = text::StripAnsi(s->View());
  std::istringstream in(view);
  std::string title, status;
  std::getline(in, title);
  std::getline(in, status);
  EXPECT_EQ(title.substr(0, 18), " Hidden filesystem");
  EXPECT_EQ(text::DisplayWidth(title), 300);
  EXPECT_EQ(status.find(" Reconstructed from paths that no longer exist on disk, but are still backing live "
                        "process fds.   [Enter/Space] expand / open   [Esc] back"),
            1u);
  EXPECT_EQ(rowLines(*s).size(), 30u);
  EXPECT_EQ(view.back(), '\n');
}

// Path names are escaped as well, so the newline in "d\ne" shows as \x0a.
TEST(TreeScreen, NamesFromTheDaemonAreShownEscaped) {
  auto s = tree({entry("/tmp/\x1b[2Jx"), entry("/tmp/d\ne/f")});
  press(*s, "enter");
  EXPECT_EQ(rowLines(*s), (std::vector<std::string>{"▾ tmp/", "    \\x1b[2Jx  [1.0K]", "  ▸ d\\x0ae/"}));
}

}  // namespace
}  // namespace dorv::ui
