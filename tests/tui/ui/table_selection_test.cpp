// Which row is selected after the list changes: always one when there are rows, and the same file
// (holder, descriptor and file identity) across rescans and filters while it is there.
#include <gtest/gtest.h>

#include "tests/tui/ui/screen_helpers.h"

namespace dorv::ui {
namespace {

using namespace testing;

// Opens the filter prompt, types the text and commits it with enter, so the filter is in force
// when the caller checks the cursor.
void applyFilter(TableScreen& s, const std::string& typed) {
  press(s, "/");
  type(s, typed);
  press(s, "enter");
}

// Goes through the filtered list, so the pid is that of the row the user sees under a filter; a
// negative cursor, which an empty list gives, yields -1.
int64_t selectedPid(const TableScreen& s) {
  int cursor = s.table().Cursor();
  if (cursor < 0) return -1;
  return s.filteredEntry(static_cast<size_t>(cursor)).PID;
}

// Each case empties the table, so the cursor is -1, then brings rows back; the cursor must land on
// row 0 again, and enter on it must give a task.
TEST(Selection, ARowIsSelectedWhenRowsComeBack) {
  struct Case {
    const char* name;
    std::function<void(TableScreen&)> emptyThenBack;
  } cases[] = {
      {"a filter that matched nothing, then cleared",
       [](TableScreen& s) {
         applyFilter(s, "zzz");
         EXPECT_EQ(s.table().Cursor(), -1);
         // Reopening the prompt and pressing esc drops the filter, so all five rows return.
         press(s, "/");
         press(s, "esc");
       }},
      {"a filter that matched nothing, then another that matches",
       [](TableScreen& s) {
         applyFilter(s, "zzz");
         press(s, "/");
         // ctrl+u empties the prompt first, so the new filter is the new text alone and not "zzz"
         // with the text appended to it.
         press(s, "ctrl+u");
         type(s, "proc1");
         press(s, "enter");
       }},
      {"an empty scan, then a full one",
       [](TableScreen& s) {
         scanned(s, {});
         EXPECT_EQ(s.table().Cursor(), -1);
         scanned(s, numbered(5));
       }},
  };
  for (const Case& c : cases) {
    auto s = newScreen();
    // Five rows to start, so the cursor sits on row 0 before the case takes the rows away.
    scanned(*s, numbered(5));
    c.emptyThenBack(*s);
    EXPECT_EQ(s->table().Cursor(), 0) << c.name;
    EXPECT_EQ(press(*s, "enter").kind(), Cmd::Kind::Task) << c.name << ": enter opens nothing";
  }
}

// The files of a scan: pid, and what names the file.
struct File {
  int64_t pid;
  int64_t fd;
  // Empty means the file has no identity, and the file is then matched by inode and device.
  std::string fileId;
  uint64_t inode;
  // Only the minor number varies, because scanOf fixes the major at 8.
  int64_t devMinor;
};

// The defaults give fd 3, no identity, inode 0 and device minor 1; f(3, 3, "id-3", 30) is pid 3
// with identity id-3 at inode 30.
File f(int64_t pid, int64_t fd = 3, std::string fileId = "", uint64_t inode = 0, int64_t devMinor = 1) {
  return File{pid, fd, std::move(fileId), inode, devMinor};
}

std::vector<client::HiddenEntry> scanOf(const std::vector<File>& files) {
  std::vector<client::HiddenEntry> out;
  for (const File& file : files) {
    // Name and path come from the pid: pid 3 gets "p3" and "/var/log/3".
    client::HiddenEntry e = entry(file.pid, "p" + std::to_string(file.pid), "/var/log/" + std::to_string(file.pid));
    e.FD = file.fd;
    e.FileID = file.fileId;
    e.Inode = file.inode;
    e.DevMajor = 8;
    e.DevMinor = file.devMinor;
    out.push_back(std::move(e));
  }
  return out;
}

// The cursor is put on pid 3's file at row 2 before the rescan. When the file is gone, the cursor
// keeps its row number: with {id-other, 1, 2, 4} it stays at row 2. When that row no longer
// exists, it drops to the last row: {1, 2} gives row 1.
TEST(Selection, TheCursorStaysOnItsFileAcrossRescans) {
  const std::vector<File> before = {f(1), f(2), f(3, 3, "id-3", 30), f(4), f(5)};
  struct Case {
    const char* name;
    std::vector<File> after;
    int want;  // the cursor's row after the rescan
  } cases[] = {
      {"a file above it went", {f(1), f(3, 3, "id-3", 30), f(4), f(5)}, 1},
      {"files above it came", {f(7), f(8), f(1), f(2), f(3, 3, "id-3", 30), f(4)}, 4},
      {"it moved to the end", {f(1), f(2), f(4), f(5), f(3, 3, "id-3", 30)}, 4},
      {"same identity, inode changed: still the file", {f(1), f(3, 3, "id-3", 99), f(2)}, 1},
      {"another file in the same fd: gone, the row at its place", {f(3, 3, "id-other", 30), f(1), f(2), f(4)}, 2},
      {"another descriptor of the same file: gone", {f(3, 4, "id-3", 30), f(1), f(2), f(4)}, 2},
      {"it and every row below went: the last row", {f(1), f(2)}, 1},
  };
  for (const Case& c : cases) {
    auto s = newScreen();
    scanned(*s, scanOf(before));
    // Two downs from row 0 reach row 2, which holds pid 3; the assert makes sure the case starts
    // there.
    press(*s, "down");
    press(*s, "down");
    ASSERT_EQ(selectedPid(*s), 3);
    scanned(*s, scanOf(c.after));
    EXPECT_EQ(s->table().Cursor(), c.want) << c.name;
  }
}

// The starting file has no identity, so only inode 30 on device 8:1 can name it. When it is
// matched it moves to row 1; when it is not, the cursor stays on row 2.
TEST(Selection, WithoutAFileIdentityTheDeviceAndInodeNameTheFile) {
  struct Case {
    const char* name;
    std::vector<File> after;
    int want;
  } cases[] = {
      {"same inode and device", {f(9), f(3, 3, "", 30)}, 1},
      {"the new scan carries an identity, the old did not", {f(9), f(3, 3, "id-new", 30)}, 1},
      {"another inode in the fd", {f(9), f(8), f(7), f(3, 3, "", 31)}, 2},
      {"same inode on another device", {f(9), f(8), f(7), f(3, 3, "", 30, 2)}, 2},
  };
  for (const Case& c : cases) {
    auto s = newScreen();
    scanned(*s, scanOf({f(1), f(2), f(3, 3, "", 30)}));
    // G jumps to the last row, which holds pid 3's file.
    press(*s, "G");
    scanned(*s, scanOf(c.after));
    EXPECT_EQ(s->table().Cursor(), c.want) << c.name;
  }
}

// The file sits on the fifth of five row lines before the rescan. The offset then moves with it: 3
// rows removed put it at row 7, and offset 3 keeps 7 - 3 = 4. With 9 removed it is at row 1, but
// offset -3 cannot be, so the offset is 0.
TEST(Selection, TheFileStaysOnTheLineItWasDrawnOn) {
  struct Case {
    const char* name;
    int removedAbove;  // of the 30 rows, the first ones gone in the rescan
    int addedAbove;
    int cursor, offset;  // after the rescan
  } cases[] = {
      {"rows above went", 3, 0, 7, 3},
      {"rows above came", 0, 4, 14, 10},
      {"too few rows above to keep its line", 9, 0, 1, 0},
  };
  for (const Case& c : cases) {
    auto s = newScreen();
    s->Resize(200, 8);  // title, status, header and five rows
    scanned(*s, numbered(30));
    s->View();
    for (int i = 0; i < 10; ++i) press(*s, "down");
    // Ten downs put the cursor on row 10, and the window of rows 6 to 10 ends on it.
    ASSERT_EQ(s->table().Offset(), 6);  // the cursor's row on the last line
    auto after = numbered(30);
    after.erase(after.begin(), after.begin() + c.removedAbove);
    // Each new row goes in front, so pids 9000 up end in reverse order above the old rows.
    for (int i = 0; i < c.addedAbove; ++i) after.insert(after.begin(), entry(9000 + i, "new", "/new"));
    scanned(*s, after);
    EXPECT_EQ(s->table().Cursor(), c.cursor) << c.name;
    EXPECT_EQ(s->table().Offset(), c.offset) << c.name;
    EXPECT_EQ(selectedPid(*s), 1010) << c.name;
  }
}

// Rows 0, 4, 8, 12 and 16 match "keep", so row 12 (pid 1012) is the fourth of five filtered rows
// and stays selected through the filter. When the filter is cleared, it is back at row 12.
TEST(Selection, TheCursorStaysOnItsFileThroughAFilterAndBack) {
  auto s = newScreen();
  auto entries = numbered(20);
  for (int i = 0; i < 20; i += 4) entries[static_cast<size_t>(i)].Comm = "keep";
  scanned(*s, entries);
  for (int i = 0; i < 12; ++i) press(*s, "down");
  ASSERT_EQ(selectedPid(*s), 1012);
  applyFilter(*s, "keep");
  EXPECT_EQ(selectedPid(*s), 1012);
  press(*s, "/");
  press(*s, "esc");
  EXPECT_EQ(s->table().Cursor(), 12);
  // Filtered out: the row at its place, lowered to the last.
  press(*s, "down");
  // Row 13 (pid 1013) does not match, so the cursor keeps its place, 13, which is past the five
  // filtered rows and so lowered to the last, 4.
  applyFilter(*s, "keep");
  EXPECT_EQ(s->table().Cursor(), 4);
}

}  // namespace
}  // namespace dorv::ui
