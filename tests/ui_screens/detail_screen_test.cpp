// The detail screen: keys, confirmations, outcomes and the picture, without a daemon.
#include "tui/ui/detail_screen.h"

#include <gtest/gtest.h>

#include "tests/ui_screens/screen_test_util.h"
#include "tui/ui/stream_screen.h"
#include "tui/ui/style.h"

namespace dorv::ui {
namespace {

using namespace dorv::ui::testing;
using term::KeyMsg;

// Every field is set. Inode is the largest uint64, to check it prints in full. Size 1536 shows as
// "1.5K", and Mtime 0 is the epoch.
client::HiddenEntry sampleEntry() {
  client::HiddenEntry e;
  e.PID = 4242;
  e.FD = 7;
  e.Mode = "wa";
  e.Size = 1536;
  e.UID = 1000;
  e.User = "alice";
  e.Comm = "nginx";
  e.Cmdline = "nginx -g daemon off;";
  e.Path = "/var/log/nginx/access.log";
  e.Inode = 18446744073709551615ull;
  e.DevMajor = 8;
  e.DevMinor = 1;
  e.Mtime = 0;
  return e;
}

std::shared_ptr<DetailScreen> newScreen(client::HiddenEntry e = sampleEntry()) {
  auto s = std::make_shared<DetailScreen>(std::make_shared<client::Client>(), std::move(e));
  // Gives the box room to lay out: 120 columns is past the width where the box stops growing.
  s->Resize(120, 40);
  return s;
}

// Each question is a one-line summary, a blank line, then the warning, and the size in it comes
// from humanSize. Comm goes through the same escaping as visible, so a title-setting sequence
// leaves no raw ESC or BEL.
TEST(DetailScreen, Questions) {
  const auto e = sampleEntry();
  EXPECT_EQ(truncateQuestion(e),
            "Truncate hidden file held by PID 4242 fd 7 (1.5K)?\n\nThe process will NOT be restarted or signaled. "
            "If it accesses this file via mmap or random-offset seeks (databases, WAL, indexes) this can trigger "
            "SIGBUS or corruption. Prefer SIGHUP first for daemons that support graceful log reopen.");
  EXPECT_EQ(hupQuestion(e),
            "Send SIGHUP to PID 4242 (nginx)?\n\nWell-behaved daemons close and reopen their log files on this "
            "signal, releasing the unlinked inode themselves.");
  EXPECT_EQ(killQuestion(e),
            "SIGKILL PID 4242 (nginx)?\n\nThis terminates the process IMMEDIATELY \xe2\x80\x94 it cannot be caught, "
            "blocked, or handled, so there is no graceful shutdown and no chance to flush buffers or finish "
            "in-flight work. Only the kernel's normal process teardown runs (all fds close, this hidden file's "
            "space is freed as a side effect). Use this when the process is hung or unresponsive to SIGHUP and a "
            "supervisor (systemd, container runtime, etc.) will restart it \xe2\x80\x94 not as a routine way to "
            "free space.");
  auto odd = e;
  odd.Comm = "x\x1b]0;owned\x07";
  EXPECT_EQ(hupQuestion(odd).find('\x1b'), std::string::npos);
  EXPECT_EQ(killQuestion(odd).find('\x07'), std::string::npos);
}

// Each action key pushes a confirmation and records the waiting action in pending(). "s" pushes a
// StreamScreen and records nothing. The confirmation's first box line is the question's summary.
TEST(DetailScreen, KeysPushTheirScreensAndSetPending) {
  struct Case {
    std::string key;
    std::string pending;
    std::string firstLine;  // of the pushed screen's box; empty for the stream screen
  };
  const Case cases[] = {
      {"t", "truncate", "Truncate hidden file held by PID 4242 fd 7 (1.5K)?"},
      {"h", "hup", "Send SIGHUP to PID 4242 (nginx)?"},
      {"k", "kill", "SIGKILL PID 4242 (nginx)?"},
      {"s", "", ""},
  };
  for (const auto& c : cases) {
    auto screen = newScreen();
    const ScreenPtr pushed = pushedOf(screen->Update(KeyMsg{c.key}));
    ASSERT_NE(pushed, nullptr) << c.key;
    EXPECT_EQ(screen->pending(), c.pending) << c.key;
    if (c.firstLine.empty()) {
      EXPECT_NE(std::dynamic_pointer_cast<StreamScreen>(pushed), nullptr);
      continue;
    }
    pushed->Resize(120, 40);
    if (c.key == "k") pushed->Init();
    EXPECT_EQ(boxContent(pushed->View()).front(), c.firstLine) << c.key;
  }
}

// Keys must match exactly: uppercase letters, bracketed pastes and alt+ forms do nothing. Init and
// a message of an unknown type also return nothing.
TEST(DetailScreen, OtherKeysDoNothing) {
  auto screen = newScreen();
  for (const char* k : {"T", "H", "K", "S", "q", "enter", "y", "[t]", "alt+t"}) {
    EXPECT_FALSE(screen->Update(KeyMsg{k})) << k;
    EXPECT_EQ(screen->pending(), "") << k;
  }
  EXPECT_FALSE(screen->Init());
  EXPECT_FALSE(screen->Update(std::string("stray message")));
}

TEST(DetailScreen, EscPopsWithoutResult) {
  auto screen = newScreen();
  // Esc pops with no result value, while a finished action pops with its label.
  const auto pop = popOf(screen->Update(KeyMsg{"esc"}));
  ASSERT_TRUE(pop.has_value());
  EXPECT_FALSE(pop->result.has_value());
}

// Only a bool true starts the action, as a Task. false, the string "true", the int 1 and an empty
// any do not. Either way pending is cleared, so a later yes with nothing pending starts nothing.
TEST(DetailScreen, AnswerStartsTheActionOnlyOnTrue) {
  struct Case {
    std::string key;
    std::any answer;
    bool starts;
  };
  const Case cases[] = {
      {"t", true, true},
      {"h", true, true},
      {"k", true, true},
      {"t", false, false},
      {"h", std::string("true"), false},
      {"k", 1, false},
      {"t", std::any(), false},
  };
  for (const auto& c : cases) {
    auto screen = newScreen();
    screen->Update(KeyMsg{c.key});
    const Cmd cmd = screen->Update(resultMsg{c.answer});
    EXPECT_EQ(cmd.kind() == Cmd::Kind::Task, c.starts) << c.key;
    if (!c.starts) {
      EXPECT_FALSE(cmd) << c.key;
    }
    EXPECT_EQ(screen->pending(), "") << c.key;
    // The answer is used once: a second yes starts nothing.
    EXPECT_FALSE(screen->Update(resultMsg{true})) << c.key;
  }
}

TEST(DetailScreen, OutcomeSuccessPopsWithTheLabel) {
  auto screen = newScreen();
  // A result with this screen's id and no error pops, and the label string becomes the pop's
  // result.
  const auto pop = popOf(screen->Update(actionResultMsg{screen->id(), std::nullopt, "SIGHUP sent to PID 4242"}));
  ASSERT_TRUE(pop && pop->result);
  EXPECT_EQ(std::any_cast<std::string>(*pop->result), "SIGHUP sent to PID 4242");
}

// An error keeps the screen open and sets status to "Error: " plus the message, replacing the
// earlier one. It is drawn in errorStyle between blank lines, just above the action hints.
TEST(DetailScreen, OutcomeErrorStaysAndReplacesTheLastOne) {
  auto screen = newScreen();
  EXPECT_FALSE(screen->Update(actionResultMsg{screen->id(), client::DorvError("first failure"), ""}));
  EXPECT_FALSE(screen->Update(actionResultMsg{screen->id(), client::DorvError("no such process"), ""}));
  EXPECT_EQ(screen->status(), "Error: no such process");
  const auto lines = boxContent(screen->View());
  const auto at = std::find(lines.begin(), lines.end(), "Error: no such process");
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*(at - 1), "");
  EXPECT_EQ(*(at + 1), "");
  EXPECT_TRUE((at + 2)->starts_with("[s] Stream live writes"));
  EXPECT_NE(screen->View().find(errorStyle.Render("Error: no such process")), std::string::npos);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error: first failure"), 0);

  // A declined confirmation leaves the error shown.
  screen->Update(KeyMsg{"h"});
  screen->Update(resultMsg{false});
  EXPECT_EQ(screen->status(), "Error: no such process");
}

// A result carries the id of the screen that started the action. One addressed to another screen
// neither pops nor sets status.
TEST(DetailScreen, OutcomeOfAnotherDetailScreenIsIgnored) {
  auto old = newScreen();
  auto now = newScreen();
  EXPECT_FALSE(now->Update(actionResultMsg{old->id(), std::nullopt, "Freed 1.0K (PID 1, fd 1)"}));
  EXPECT_FALSE(now->Update(actionResultMsg{old->id(), client::DorvError("boom"), ""}));
  EXPECT_EQ(now->status(), "");
}

TEST(DetailScreen, ViewShowsTheEntry) {
  // Fixes the zone, so Mtime 0 prints as the epoch in local time.
  useTimeZone("UTC0");
  auto screen = newScreen();
  const auto lines = boxContent(screen->View());
  const std::vector<std::string> head(lines.begin(), lines.begin() + 9);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "PID 4242 - nginx",
                      "",
                      "cmdline:  nginx -g daemon off;",
                      "fd:       7      mode: wa      owner: alice",
                      "was at:   /var/log/nginx/access.log",
                      "size:     1.5K  (1536 bytes)",
                      "inode:    18446744073709551615   device: 8:1",
                      "mtime:    1970-01-01 00:00:00",
                      "",
                  }));
  std::string actions;
  // Joining with blanks makes the check independent of where the hints wrap across lines.
  for (std::size_t i = 9; i < lines.size(); ++i) actions += lines[i] + " ";
  EXPECT_EQ(actions, "[s] Stream live writes   [t] Truncate & reclaim   [h] SIGHUP (graceful reopen)   "
                     "[k] SIGKILL process   [Esc] Close ");
}

// Empty User, Mode and Cmdline leave their labels with nothing after them, and trailing blanks are
// trimmed. Controls in Cmdline and Path are escaped as visible does. Mtime is local time, so the
// same instant prints nine hours later under JST-9 than under UTC0.
TEST(DetailScreen, ViewEdgeValues) {
  struct Case {
    const char* tz;
    client::HiddenEntry entry;
    std::vector<std::string> want;  // lines 3 to 8 of the box
  };
  auto empty = sampleEntry();
  empty.User = "";
  empty.Mode = "";
  empty.Cmdline = "";
  empty.Mtime = 1700000000;
  auto odd = sampleEntry();
  odd.Cmdline = "evil\x1b[2J\r";
  odd.Path = "/tmp/a\nb";
  odd.Mtime = 1700000000;
  const Case cases[] = {
      {"JST-9", empty,
       {"cmdline:", "fd:       7      mode:       owner:", "was at:   /var/log/nginx/access.log",
        "size:     1.5K  (1536 bytes)", "inode:    18446744073709551615   device: 8:1", "mtime:    2023-11-15 07:13:20"}},
      {"UTC0", odd,
       {"cmdline:  evil\\x1b[2J\\x0d", "fd:       7      mode: wa      owner: alice", "was at:   /tmp/a\\x0ab",
        "size:     1.5K  (1536 bytes)", "inode:    18446744073709551615   device: 8:1", "mtime:    2023-11-14 22:13:20"}},
  };
  for (const auto& c : cases) {
    useTimeZone(c.tz);
    auto screen = newScreen(c.entry);
    const auto lines = boxContent(screen->View());
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 8), c.want) << c.tz;
  }
  // Sets UTC back for later tests.
  useTimeZone("UTC0");
}

// The outer width is the screen width less 6, capped at 92 including the border: 97 gives 91 and
// 60 gives 54.
TEST(DetailScreen, BoxIsAtMost90Wide) {
  struct Case {
    int width;
    int outer;  // border included
  };
  for (const Case c : {Case{140, 92}, Case{98, 92}, Case{97, 91}, Case{60, 54}}) {
    auto screen = newScreen();
    screen->Resize(c.width, 40);
    EXPECT_EQ(boxWidth(screen->View()), c.outer) << c.width;
  }
}

}  // namespace
}  // namespace dorv::ui
