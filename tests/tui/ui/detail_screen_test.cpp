// The detail screen: keys, confirmations, outcomes and the picture, without a daemon.
#include "tui/ui/detail_screen.h"

#include <gtest/gtest.h>

#include "tests/tui/ui/screen_test_util.h"
#include "tui/text/width.h"
#include "tui/ui/stream_screen.h"
#include "tui/ui/style.h"

namespace dorv::ui {
namespace {

using namespace dorv::ui::testing;
using term::KeyMsg;

client::HiddenEntry sampleEntry() {
  client::HiddenEntry e = heldFile(4242, 7, "nginx", "/var/log/nginx/access.log");
  e.Mode = "wa";
  e.Size = 1536;
  e.UID = 1000;
  e.User = "alice";
  e.Cmdline = "nginx -g daemon off;";
  // The inode is the largest unsigned 64-bit value, to show it is printed in full; mtime 0 is the
  // Unix epoch.
  e.Inode = 18446744073709551615ull;
  e.DevMajor = 8;
  e.DevMinor = 1;
  e.Mtime = 0;
  return e;
}

// Each screen gets a default Client and a 120x40 size, so the box has room for every line.
std::shared_ptr<DetailScreen> newScreen(client::HiddenEntry e = sampleEntry()) {
  auto s = std::make_shared<DetailScreen>(std::make_shared<client::Client>(), std::move(e));
  s->Resize(120, 40);
  return s;
}

// The answer the confirmation that `key` opened pops with after `answerKeys`.
std::any answerVia(DetailScreen& screen, const std::string& key, const std::vector<std::string>& answerKeys) {
  // If the key pushes nothing, an empty std::any is returned.
  const ScreenPtr confirm = pushedOf(screen.Update(KeyMsg{key}));
  if (!confirm) return {};
  confirm->Init();
  for (const auto& k : answerKeys) {
    const auto pop = popOf(confirm->Update(KeyMsg{k}));
    // The first result a pop carries is returned; if no key pops a result, an empty std::any is
    // returned.
    if (pop && pop->result) return *pop->result;
  }
  return {};
}

TEST(DetailScreen, Questions) {
  const auto e = sampleEntry();
  // 1536 bytes is shown as 1.5K in the question.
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
  // A command name holding escape and bell bytes must not reach the question text with those bytes
  // raw.
  auto odd = e;
  odd.Comm = "x\x1b]0;owned\x07";
  EXPECT_EQ(hupQuestion(odd).find('\x1b'), std::string::npos);
  EXPECT_EQ(killQuestion(odd).find('\x07'), std::string::npos);
}

TEST(DetailScreen, KeysPushTheirScreensAndSetPending) {
  struct Case {
    std::string key;
    std::string pending;
    std::string firstLine;  // of the pushed screen's box; empty for the stream screen
  };
  // Each question key sets pending to its action name, while "s" pushes the stream screen and
  // leaves pending empty.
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
    // The kill confirmation is initialised before drawing so its input is focused.
    if (c.key == "k") pushed->Init();
    EXPECT_EQ(boxContent(pushed->View()).front(), c.firstLine) << c.key;
  }
}

TEST(DetailScreen, OtherKeysDoNothing) {
  auto screen = newScreen();
  // Upper-case letters, unrelated keys, "y", "[t]" and alt+t neither push a screen nor set
  // pending.
  for (const char* k : {"T", "H", "K", "S", "q", "enter", "y", "[t]", "alt+t"}) {
    EXPECT_FALSE(screen->Update(KeyMsg{k})) << k;
    EXPECT_EQ(screen->pending(), "") << k;
  }
  // Init and a message of an unknown type also return no command.
  EXPECT_FALSE(screen->Init());
  EXPECT_FALSE(screen->Update(std::string("stray message")));
}

TEST(DetailScreen, EscPopsWithoutResult) {
  auto screen = newScreen();
  // Esc pops with no result, so the screen below has nothing to act on.
  const auto pop = popOf(screen->Update(KeyMsg{"esc"}));
  ASSERT_TRUE(pop.has_value());
  EXPECT_FALSE(pop->result.has_value());
}

TEST(DetailScreen, OnlyTheAnswerToItsOwnQuestionStartsTheAction) {
  struct Case {
    std::string key;
    std::vector<std::string> answerKeys;
    bool starts;
  };
  // Declining with n or Esc, or pressing Enter on an incomplete word, still pops an answer, but
  // that answer must not start the action.
  const Case cases[] = {
      {"t", {"y"}, true},
      {"h", {"y"}, true},
      {"k", {"K", "I", "L", "L", "enter"}, true},
      {"t", {"n"}, false},
      {"h", {"esc"}, false},
      {"k", {"K", "I", "L", "enter"}, false},
      {"k", {"esc"}, false},
  };
  for (const auto& c : cases) {
    auto screen = newScreen();
    const std::any answer = answerVia(*screen, c.key, c.answerKeys);
    ASSERT_TRUE(answer.has_value()) << c.key;
    // The answer is checked while pending still names the question that was asked.
    EXPECT_EQ(screen->pending(), c.key == "t" ? "truncate" : c.key == "h" ? "hup" : "kill");
    const Cmd cmd = screen->Update(resultMsg{answer});
    // A started action is a Task command that is not immediate; a declined one returns an empty
    // command.
    EXPECT_EQ(cmd.kind() == Cmd::Kind::Task && !cmd.immediate(), c.starts) << c.key;
    if (!c.starts) {
      EXPECT_FALSE(cmd) << c.key;
    }
    // Any answer to the open question clears pending, whether yes or no.
    EXPECT_EQ(screen->pending(), "") << c.key;
    // The answer is used once: the same yes again starts nothing.
    EXPECT_FALSE(screen->Update(resultMsg{answer})) << c.key;
  }
}

TEST(DetailScreen, AnswersToOtherQuestionsAreIgnored) {
  auto screen = newScreen();
  // The truncate question is open; nothing but its own answer may act.
  const ScreenPtr confirm = pushedOf(screen->Update(KeyMsg{"t"}));
  ASSERT_NE(confirm, nullptr);
  auto other = newScreen();
  const std::any foreign = answerVia(*other, "k", {"K", "I", "L", "L", "enter"});
  // A confirmAnswer built by hand for truncate, with 0 where the screen's own confirmation would
  // put its own value.
  const std::any stale = confirmAnswer{"truncate", 0, true};
  // A bare bool, another screen's kill answer, the hand-built answer, a string and an empty
  // std::any are all ignored and leave pending as it was.
  for (const std::any& answer : {std::any(true), foreign, stale, std::any(std::string("yes")), std::any()}) {
    EXPECT_FALSE(screen->Update(resultMsg{answer}));
    EXPECT_EQ(screen->pending(), "truncate");
  }
  // While the question is open no other one opens, whatever key arrives.
  for (const char* k : {"t", "h", "k", "s"}) EXPECT_FALSE(screen->Update(KeyMsg{k})) << k;
  // Only the answer from the confirmation this screen pushed starts the task.
  const auto pop = popOf(confirm->Update(KeyMsg{"y"}));
  ASSERT_TRUE(pop && pop->result);
  EXPECT_EQ(screen->Update(resultMsg{*pop->result}).kind(), Cmd::Kind::Task);
}

TEST(DetailScreen, OutcomeSuccessPopsWithTheLabel) {
  auto screen = newScreen();
  // An outcome with this screen's id and no error pops with the label as its result.
  const auto pop = popOf(screen->Update(actionResultMsg{screen->id(), std::nullopt, "SIGHUP sent to PID 4242"}));
  ASSERT_TRUE(pop && pop->result);
  EXPECT_EQ(std::any_cast<std::string>(*pop->result), "SIGHUP sent to PID 4242");
}

TEST(DetailScreen, OutcomeErrorStaysAndReplacesTheLastOne) {
  auto screen = newScreen();
  // Each error returns no command and replaces the previous status, so only the latest error is
  // shown.
  EXPECT_FALSE(screen->Update(actionResultMsg{screen->id(), client::DorvError("first failure"), ""}));
  EXPECT_FALSE(screen->Update(actionResultMsg{screen->id(), client::DorvError("no such process"), ""}));
  EXPECT_EQ(screen->status(), "Error: no such process");
  const auto lines = boxContent(screen->View());
  const auto at = std::find(lines.begin(), lines.end(), "Error: no such process");
  ASSERT_NE(at, lines.end());
  // The error sits between blank lines, just above the action list.
  EXPECT_EQ(*(at - 1), "");
  EXPECT_EQ(*(at + 1), "");
  EXPECT_TRUE((at + 2)->starts_with("[s] Stream live writes"));
  // In the raw view the error text is drawn with errorStyle.
  EXPECT_NE(screen->View().find(errorStyle.Render("Error: no such process")), std::string::npos);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error: first failure"), 0);

  // A declined confirmation leaves the error shown.
  screen->Update(resultMsg{answerVia(*screen, "h", {"n"})});
  EXPECT_EQ(screen->status(), "Error: no such process");
}

TEST(DetailScreen, OutcomeOfAnotherDetailScreenIsIgnored) {
  auto old = newScreen();
  auto now = newScreen();
  // Outcomes carrying another screen's id are dropped, whether success or error, and the status
  // stays empty.
  EXPECT_FALSE(now->Update(actionResultMsg{old->id(), std::nullopt, "Freed 1.0K (PID 1, fd 1)"}));
  EXPECT_FALSE(now->Update(actionResultMsg{old->id(), client::DorvError("boom"), ""}));
  EXPECT_EQ(now->status(), "");
}

TEST(DetailScreen, ViewShowsTheEntry) {
  // Fixing the time zone makes mtime 0 render as the epoch.
  useTimeZone("UTC0");
  auto screen = newScreen();
  const std::string view = screen->View();
  // The title heads the view; the box below holds the fields and the keys.
  EXPECT_TRUE(plainLines(view).front().starts_with("PID 4242 - nginx")) << plainLines(view).front();
  const auto lines = boxContent(view);
  // The first seven box lines are the fields and a blank line. The rest is the action list, joined
  // with spaces so the check holds however the list wraps.
  const std::vector<std::string> head(lines.begin(), lines.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "cmdline:  nginx -g daemon off;",
                      "fd:       7      mode: wa      owner: alice",
                      "was at:   /var/log/nginx/access.log",
                      "size:     1.5K  (1536 bytes)",
                      "inode:    18446744073709551615   device: 8:1",
                      "mtime:    1970-01-01 00:00:00",
                      "",
                  }));
  std::string actions;
  for (std::size_t i = 7; i < lines.size(); ++i) actions += lines[i] + " ";
  EXPECT_EQ(actions, "[s] Stream live writes   [t] Truncate & reclaim   [h] SIGHUP (graceful reopen)   "
                     "[k] SIGKILL process   [Esc] Close ");
}

TEST(DetailScreen, ViewEdgeValues) {
  struct Case {
    const char* tz;
    client::HiddenEntry entry;
    std::vector<std::string> want;  // the first six lines of the box
  };
  // Empty strings leave a label with nothing after it, and the line has no trailing blanks.
  auto empty = sampleEntry();
  empty.User = "";
  empty.Mode = "";
  empty.Cmdline = "";
  empty.Mtime = 1700000000;
  // Control bytes in the command line and path are shown as \x escapes with two hex digits: ESC as
  // \x1b, CR as \x0d and newline as \x0a.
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
  // The same mtime is rendered in each case's own zone; JST-9 is nine hours ahead of UTC0.
  for (const auto& c : cases) {
    useTimeZone(c.tz);
    auto screen = newScreen(c.entry);
    const auto lines = boxContent(screen->View());
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), c.want) << c.tz;
  }
  // UTC is restored so later tests do not inherit the last zone that was set.
  useTimeZone("UTC0");
}

TEST(DetailScreen, BoxIsAtMost90Wide) {
  struct Case {
    int width;
    int outer;  // border included
  };
  // The outer width is the terminal width minus six, capped at 92: 98 columns gives 92, 97 gives
  // 91 and 60 gives 54.
  for (const Case c : {Case{140, 92}, Case{98, 92}, Case{97, 91}, Case{60, 54}}) {
    auto screen = newScreen();
    screen->Resize(c.width, 40);
    EXPECT_EQ(boxWidth(screen->View()), c.outer) << c.width;
  }
}


// Every size down to 20x6: exactly as many lines as the terminal, none wider, and the title with
// the PID and the command line always in sight; long fields end in an ellipsis.
TEST(DetailScreen, ViewFitsEveryTerminal) {
  // The 4000-byte path and the command line with 2000 extra flags are both too long for any listed
  // width.
  auto longPath = sampleEntry();
  longPath.Path = "/" + std::string(4000, 'p');
  auto hugeCmdline = sampleEntry();
  for (int i = 0; i < 2000; ++i) hugeCmdline.Cmdline += " --flag" + std::to_string(i);
  // busy adds a sighup line and an on-disk size, and through scan ten other holders; an error
  // status is added below, so its box has the most lines.
  auto busy = sampleEntry();
  busy.Sighup = "default";
  busy.Allocated = 0;
  std::vector<client::HiddenEntry> scan{busy};
  for (int pid = 100; pid < 110; ++pid) {
    auto other = busy;
    other.PID = pid;
    scan.push_back(other);
  }
  struct Entry {
    const char* name;
    client::HiddenEntry entry;
    std::vector<client::HiddenEntry> scan;
    bool longField;
  };
  const Entry entries[] = {
      {"sample", sampleEntry(), {}, false},
      {"4000-byte path", longPath, {}, true},
      {"huge cmdline", hugeCmdline, {}, true},
      {"holders, sighup, status", busy, scan, false},
  };
  const std::pair<int, int> sizes[] = {{20, 6}, {24, 8}, {40, 10}, {60, 15}, {80, 24}, {120, 40}, {250, 80}};
  for (const auto& e : entries) {
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(std::string(e.name) + " at " + std::to_string(w) + "x" + std::to_string(h));
      // The third argument is the scan the screen searches for other holders of the same file.
      DetailScreen screen(std::make_shared<client::Client>(), e.entry, e.scan);
      screen.Resize(w, h);
      if (!e.scan.empty()) screen.Update(actionResultMsg{screen.id(), client::DorvError("no such process"), ""});
      const auto lines = plainLines(screen.View());
      ASSERT_EQ(static_cast<int>(lines.size()), h);
      for (const auto& l : lines) EXPECT_LE(text::DisplayWidth(l), w) << l;
      // Narrow boxes have one blank of padding instead of two.
      auto content = boxContent(screen.View());
      // Leading blanks are stripped so that narrow and wide boxes match the same prefixes; lines
      // that are all blanks become empty.
      for (auto& l : content) l.erase(0, l.find_first_not_of(' ') == std::string::npos ? l.size() : l.find_first_not_of(' '));
      ASSERT_FALSE(content.empty());
      // The title with the PID heads the view at every size.
      EXPECT_TRUE(lines.front().starts_with("PID 4242")) << lines.front();
      const bool cmdline = std::any_of(content.begin(), content.end(),
                                       [](const std::string& l) { return l.starts_with("cmdline:"); });
      EXPECT_TRUE(cmdline);
      // The ellipsis is only required from 24 rows up.
      if (e.longField && h >= 24) {
        const bool ellipsis = std::any_of(content.begin(), content.end(),
                                          [](const std::string& l) { return l.ends_with("\u2026"); });
        EXPECT_TRUE(ellipsis);
      }
    }
  }
}

TEST(DetailScreen, SpaceOnDiskAndOtherHolders) {
  auto e = sampleEntry();
  // 2147483648 bytes with 0 allocated is shown as 2.0G with "on disk: 0B".
  e.Size = 2147483648;
  e.Allocated = 0;
  // Holders that both have a FileID match on it; when the other holder has none, device and inode
  // decide.
  e.FileID = "8:1:5:1.0";
  auto sameId = e;  // another process, the same open file
  sameId.PID = 77;
  sameId.Comm = "logrotate";
  sameId.FD = 3;
  auto otherId = e;  // the same inode number, another file
  otherId.PID = 78;
  otherId.FileID = "8:1:5:2.0";
  auto noId = e;  // no identity: device and inode decide
  noId.PID = 79;
  noId.FileID = "";
  noId.Comm = "tail";
  auto samePid = e;  // the same process through another fd: killing it frees that one too
  samePid.FD = 9;
  useTimeZone("UTC0");
  // The scan holds the entry itself, the same process through fd 9, a different file with the same
  // inode, and two true other holders; only PID 77 and PID 79 end up in others().
  DetailScreen screen(std::make_shared<client::Client>(), e, {e, sameId, otherId, noId, samePid});
  screen.Resize(120, 40);
  const auto lines = boxContent(screen.View());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "size:     2.0G (on disk: 0B)  (2147483648 bytes)"), lines.end());
  // "also held:" is exactly the ten-column label width, so the first holder follows it directly,
  // and later holders are indented ten blanks to line up under it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "also held:PID 77 (logrotate) fd 3"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "          PID 79 (tail) fd 7"), lines.end());
  ASSERT_EQ(screen.others().size(), 2u);
  // With two others the question names the first and counts the rest; with one it names that
  // holder alone; with none it equals the question without a list.
  EXPECT_TRUE(killQuestion(e, screen.others())
                  .ends_with("\n\nPID 77 (logrotate) and 1 other processes also hold this file: its space stays "
                             "held until they close it too."));
  EXPECT_TRUE(killQuestion(e, {sameId}).ends_with(
      "\n\nPID 77 (logrotate) also holds this file: its space stays held until that process closes it too."));
  EXPECT_EQ(killQuestion(e, {}), killQuestion(e));
  // The question that opens carries the line.
  const ScreenPtr kill = pushedOf(screen.Update(KeyMsg{"k"}));
  ASSERT_NE(kill, nullptr);
  kill->Init();
  kill->Resize(120, 40);
  const auto box = boxContent(kill->View());
  EXPECT_TRUE(std::any_of(box.begin(), box.end(), [](const std::string& l) { return l.starts_with("PID 77 (logrotate) and 1"); }));
  // Without "allocated" the size line stays as it was.
  auto plain = sampleEntry();
  DetailScreen old(std::make_shared<client::Client>(), plain);
  old.Resize(120, 40);
  const auto oldLines = boxContent(old.View());
  EXPECT_NE(std::find(oldLines.begin(), oldLines.end(), "size:     1.5K  (1536 bytes)"), oldLines.end());
}

TEST(DetailScreen, HowTheHolderTreatsSighup) {
  struct Case {
    std::string sighup;
    const char* line;      // the detail screen's line about it; nullptr: none
    bool typed;            // "h" asks for the typed word HUP
  };
  // "default" shows a warning and asks for the typed word HUP; "ignored" shows a line but keeps
  // the yes/no question; "caught" and an empty value show no line.
  const Case cases[] = {
      {"default", "sighup:   not handled: SIGHUP would terminate the process", true},
      {"ignored", "sighup:   ignored: SIGHUP does nothing to the process", false},
      {"caught", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sighup);
    auto e = sampleEntry();
    e.Sighup = c.sighup;
    auto screen = newScreen(e);
    const auto lines = boxContent(screen->View());
    const bool shown = std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("sighup:"); });
    EXPECT_EQ(shown, c.line != nullptr);
    if (c.line) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
    }

    const ScreenPtr confirm = pushedOf(screen->Update(KeyMsg{"h"}));
    ASSERT_NE(confirm, nullptr);
    confirm->Init();
    confirm->Resize(120, 40);
    const auto box = boxContent(confirm->View());
    if (c.typed) {
      EXPECT_EQ(box.front(), "SIGHUP will terminate PID 4242 (nginx): it does not handle SIGHUP.");
      EXPECT_NE(std::find(box.begin(), box.end(), "Type HUP and press Enter to confirm, or Esc to cancel."), box.end());
      EXPECT_TRUE(confirm->TakesText());
      // "y" is text here, and only the word answers yes.
      EXPECT_FALSE(popOf(confirm->Update(KeyMsg{"y"})));
      // The "y" went into the input, so a backspace removes it before HUP is typed.
      confirm->Update(KeyMsg{"backspace"});
      for (const char* k : {"H", "U", "P"}) confirm->Update(KeyMsg{k});
    } else {
      EXPECT_EQ(box.front(), "Send SIGHUP to PID 4242 (nginx)?");
    }
    const auto pop = popOf(confirm->Update(KeyMsg{c.typed ? "enter" : "y"}));
    ASSERT_TRUE(pop && pop->result);
    // Whichever confirmation was used, its yes starts the task.
    EXPECT_EQ(screen->Update(resultMsg{*pop->result}).kind(), Cmd::Kind::Task);
  }
}

TEST(DetailScreen, FileHeldOnlyThroughAMapping) {
  auto e = sampleEntry();
  // FD -1 with mode "mem" is a file held only through a memory mapping.
  e.FD = -1;
  e.Mode = "mem";
  auto screen = newScreen(e);
  const auto lines = boxContent(screen->View());
  // The fd column shows "mem" in place of a number.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "fd:       mem      mode: mem      owner: alice"), lines.end());
  // No writes to watch and nothing to truncate: no stream screen, no question, a line that says why.
  EXPECT_FALSE(screen->Update(KeyMsg{"s"}));
  EXPECT_EQ(screen->status(), "No writes to watch: PID 4242 holds this file only through a memory mapping.");
  // Truncate pushes nothing and leaves pending empty, putting the reason in the status instead.
  EXPECT_FALSE(screen->Update(KeyMsg{"t"}));
  EXPECT_EQ(screen->pending(), "");
  EXPECT_TRUE(screen->status().starts_with("Cannot truncate: PID 4242 holds this file only through a memory mapping"));
  // The holder can still be signalled.
  EXPECT_NE(pushedOf(screen->Update(KeyMsg{"h"})), nullptr);
  EXPECT_EQ(screen->pending(), "hup");
}

TEST(DetailScreen, HelpKeysNameEveryAction) {
  std::vector<std::string> keys;
  for (const auto& k : newScreen()->HelpKeys()) keys.push_back(k.keys);
  // The help keys follow the order of the action list in the view.
  EXPECT_EQ(keys, (std::vector<std::string>{"s", "t", "h", "k", "esc"}));
  // The detail screen takes no text, so its letter keys act as commands.
  EXPECT_FALSE(newScreen()->TakesText());
}

}  // namespace
}  // namespace dorv::ui
