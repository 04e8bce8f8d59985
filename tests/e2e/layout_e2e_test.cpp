// dorv in tmux against the fake daemon: the tree fits the terminal with its cursor in sight, the
// table keeps a row selected and the cursor on its file, the selected row shows without colour,
// and a daemon of one user's reach says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace dorv::e2e {
namespace {

// Each file gets a distinct inode of pid times ten, so 1111 gives 11110. cmdline repeats comm.
FakeEntry fileAt(int64_t pid, const std::string& comm, const std::string& path) {
  FakeEntry e;
  e.pid = pid;
  e.comm = comm;
  e.cmdline = comm;
  e.path = path;
  e.inode = static_cast<uint64_t>(pid) * 10;
  return e;
}

// The line the selected row is drawn on under TERM=dumb: the one that starts with the mark.
std::string markedLine(const std::vector<std::string>& lines) {
  // The first line that starts with ">". An empty string when no line does, so a later find fails
  // instead of matching.
  for (const std::string& line : lines) {
    if (line.rfind(">", 0) == 0) return line;
  }
  return {};
}

// Waits until the marked line holds the text.
::testing::AssertionResult waitForMark(const Tmux& tmux, const std::string& text) {
  // The polled screen argument is ignored; each poll reads the pane's lines again.
  return tmux.WaitUntil(
      [&](const std::string&) { return markedLine(tmux.Lines()).find(text) != std::string::npos; },
      "the mark on " + text);
}

// True when an SGR sequence on the line turns reverse video on.
bool hasReverse(const std::string& line) {
  // Parameters are wrapped in semicolons so that 7 matches only as a whole parameter: "\x1b[1;7m"
  // gives ";1;7;", which matches, while "\x1b[37m" gives ";37;", which does not. An unterminated
  // sequence ends the search with false.
  for (size_t at = line.find("\x1b["); at != std::string::npos; at = line.find("\x1b[", at + 2)) {
    size_t end = line.find('m', at);
    if (end == std::string::npos) return false;
    std::string params = ";" + line.substr(at + 2, end - at - 2) + ";";
    if (params.find(";7;") != std::string::npos) return true;
  }
  return false;
}

// The first line that contains the text, or an empty string when none does.
std::string lineWith(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return line;
  }
  return {};
}

struct TreeSize {
  int width, height;
};
void PrintTo(const TreeSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }

class TreeLayoutTest : public DorvE2eTest, public ::testing::WithParamInterface<TreeSize> {};

TEST_P(TreeLayoutTest, TheTitleStaysOnTopAndTheCursorsRowOnScreen) {
  const TreeSize size = GetParam();
  std::vector<FakeEntry> files;
  // PIDs run from 1000 to 1199, one MiB each, so the total is 200 × 1048576 = 209715200.
  for (int i = 0; i < 200; ++i) files.push_back(fileAt(1000 + i, "app", "/many/file" + std::to_string(1000 + i)));
  FakeRavir fake(dir_, ScanScript(files, 209715200));
  ASSERT_TRUE(fake.Ready());
  // TERM=dumb draws the cursor's row with the ">" mark that waitForMark looks for.
  ASSERT_TRUE(StartDorv(fake.Socket(), {}, {"TERM=dumb"}));
  ASSERT_TRUE(WaitForTable(200, 200));
  // The resize comes after the table is drawn, so the tree is laid out at the new size from the
  // start.
  tmux_.Resize(size.width, size.height);
  tmux_.Keys({"v"});
  ASSERT_TRUE(tmux_.WaitFor("Hidden filesystem"));
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(tmux_.WaitFor("file1000"));

  // Row 0 is the "many/" folder and file1000 is row 1. "G" goes to file1199, three "k" presses to
  // file1196, and "g" back to the folder. 120 "j" presses from there land on row 120, which is
  // file1119.
  struct Step {
    std::vector<std::string> keys;
    std::string cursorRow;
  } steps[] = {
      {{"G"}, "file1199"},
      {{"k", "k", "k"}, "file1196"},
      {{"g"}, "many/"},
      {std::vector<std::string>(120, "j"), "file1119"},
  };
  for (const Step& step : steps) {
    tmux_.Keys(step.keys);
    ASSERT_TRUE(waitForMark(tmux_, step.cursorRow));
    const auto lines = tmux_.Lines();
    // The screen must be exactly as tall as the terminal, with the title still on its first line.
    ASSERT_EQ(lines.size(), static_cast<size_t>(size.height));
    EXPECT_EQ(lines[0].rfind(" Hidden filesystem", 0), 0u) << tmux_.Screen();
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TreeLayoutTest, ::testing::Values(TreeSize{80, 24}, TreeSize{20, 6}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

using TableLayoutTest = DorvE2eTest;

const FakeEntry kA = fileAt(1111, "alpha", "/var/log/alpha.log");
const FakeEntry kB = fileAt(2222, "bravo", "/var/log/bravo.log");
const FakeEntry kC = fileAt(3333, "charlie", "/var/log/charlie.log");
const FakeEntry kD = fileAt(4444, "delta", "/var/log/delta.log");

// Reopening the filter shows the old "zzz", and Escape clears it. Enter must then open the first
// row, alpha, rather than a selection lost while no row was shown.
TEST_F(TableLayoutTest, AFilterThatMatchedNothingThenClearedLeavesARowToOpen) {
  FakeRavir fake(dir_, ScanScript({kA, kB, kC}, 3145728));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(3, 3));
  tmux_.Keys({"/"});
  tmux_.Type("zzz");
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(WaitForTable(3, 0));
  tmux_.Keys({"/"});
  ASSERT_TRUE(tmux_.WaitFor("> zzz"));
  tmux_.Keys({"Escape"});
  ASSERT_TRUE(WaitForTable(3, 3));
  tmux_.Keys({"Enter"});
  EXPECT_TRUE(tmux_.WaitFor("PID 1111 - alpha"));
}

TEST_F(TableLayoutTest, ARescanThatRemovesAFileAboveKeepsTheHighlightOnTheSameFile) {
  FakeRavir fake(dir_, ScanScript({kA, kB, kC, kD}, 4194304));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket(), {}, {"TERM=dumb"}));
  ASSERT_TRUE(WaitForTable(4, 4));
  tmux_.Keys({"j", "j"});
  ASSERT_TRUE(waitForMark(tmux_, "3333"));
  // The next scan drops alpha, which sits above charlie. The mark must follow charlie's file, not
  // stay at its old row index.
  fake.SetScript(ScanScript({kB, kC, kD}, 3145728));
  tmux_.Keys({"r"});
  ASSERT_TRUE(WaitForTable(3, 3));
  const std::string marked = markedLine(tmux_.Lines());
  EXPECT_NE(marked.find("3333"), std::string::npos) << tmux_.Screen();
  tmux_.Keys({"Enter"});
  EXPECT_TRUE(tmux_.WaitFor("PID 3333 - charlie"));
}

TEST_F(TableLayoutTest, WithoutColourTheSelectedRowIsReverseVideo) {
  FakeRavir fake(dir_, ScanScript({kA, kB, kC}, 3145728));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket(), {}, {"NO_COLOR=1"}));
  ASSERT_TRUE(WaitForTable(3, 3));
  tmux_.Keys({"j"});
  ASSERT_TRUE(tmux_.WaitUntil(
      [&](const std::string&) {
        std::vector<std::string> styled;
        std::string all = tmux_.ScreenWithEscapes();
        // Splits the styled screen at newlines so each row's escapes can be checked on their own
        // line.
        for (size_t start = 0, end; start < all.size(); start = end + 1) {
          end = all.find('\n', start);
          if (end == std::string::npos) end = all.size();
          styled.push_back(all.substr(start, end - start));
        }
        // Only bravo's row may turn reverse video on; the header and the other rows must not.
        return hasReverse(lineWith(styled, "2222")) && !hasReverse(lineWith(styled, "1111")) &&
               !hasReverse(lineWith(styled, "3333")) && !hasReverse(lineWith(styled, "Was at"));
      },
      "reverse video on bravo's row only"));
}

TEST_F(TableLayoutTest, OnADumbTerminalTheSelectedRowIsMarked) {
  FakeRavir fake(dir_, ScanScript({kA, kB, kC}, 3145728));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket(), {}, {"TERM=dumb"}));
  ASSERT_TRUE(WaitForTable(3, 3));
  ASSERT_TRUE(waitForMark(tmux_, "1111"));
  tmux_.Keys({"j"});
  ASSERT_TRUE(waitForMark(tmux_, "2222"));
  const auto lines = tmux_.Lines();
  const std::string header = lineWith(lines, "Was at");
  // Unmarked rows start with two spaces where the mark would be. The next check sets the header's
  // "Was at" against the marked row's path, so the mark must not shift the columns.
  EXPECT_EQ(lineWith(lines, "1111").rfind("  1111", 0), 0u) << tmux_.Screen();
  EXPECT_EQ(header.find("Was at"), lineWith(lines, "2222").find("/var/log/bravo.log")) << tmux_.Screen();
}

TEST_F(TableLayoutTest, ADaemonThatSeesOneUsersProcessesSaysSoInTheTitle) {
  std::string script = ScanScript({kA}, 1048576);
  // 15 is the length of {"type":"pong"}, which is replaced whole by a pong that adds only_user.
  script.replace(script.find("{\"type\":\"pong\"}"), 15, "{\"type\":\"pong\",\"only_user\":\"alice\"}");
  FakeRavir fake(dir_, script);
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(1, 1));
  // at(0) throws rather than reading past an empty screen.
  EXPECT_NE(tmux_.Lines().at(0).find("only processes of alice"), std::string::npos) << tmux_.Screen();
}

}  // namespace
}  // namespace dorv::e2e
