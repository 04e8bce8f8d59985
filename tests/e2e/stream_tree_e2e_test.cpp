// The live write stream screen and the tree screen in tmux against the fake daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <regex>

#include "tests/e2e/e2e_fixture.h"

namespace dorv::e2e {
namespace {

// The process and fd match the STREAM 4242 7 request that the fake logs.
const char kAttached[] = "[+] Attached to PID 4242 via ptrace (ravir) ...";
// The detail screen's key hint, which shows that leaving the stream went back to that screen.
const char kDetailKeys[] = "[s] Stream live writes";
const char kTitle[] = "Live write stream -> PID 4242 (nginx)  fd=7   was: /var/log/nginx/access.log";

class StreamTest : public DorvE2eTest {};

TEST_F(StreamTest, ShowsAttachLinesAndEachWriteQuotedUntilTheStreamEnds) {
  // After the scan reply, the [STREAM] lines are the replies to the stream request. The second
  // write is 12 bytes: ESC, "[31m", "red", 0xff, newline, tab and a quote. The 8192/4096 pair is
  // the case the screen shows as "showing first 4096B", and the true flag is the one it shows as
  // writev.
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576) + "[STREAM]\nline {\"type\":\"attached\"}\n" +
                           WriteEventLine(5, 5, false, "hello") +
                           WriteEventLine(12, 12, false, "\x1b[31mred\xff\n\t\"") +
                           WriteEventLine(8192, 4096, false, "abc") + WriteEventLine(3, 3, true, "xyz") +
                           "line {\"type\":\"stream_end\"}\n");
  ASSERT_TRUE(OpenStream(fake, kTitle));
  // Waits for the end line, so every write is on the screen before it is read.
  ASSERT_TRUE(tmux_.WaitFor("[+] stream ended"));
  EXPECT_TRUE(fake.WaitForLog("request: STREAM 4242 7"));

  const std::string screen = tmux_.Screen();
  // Matches the [HH:MM:SS] prefix of each write line.
  const std::string t = R"(\[\d\d:\d\d:\d\d\] )";
  // The regex fixes the order: the attach lines, the notice, a blank line, then each write in the
  // order sent, with each unprintable byte shown as a backslash escape. \s* allows padding before
  // each newline.
  const std::regex expected(std::string(R"(\[\+\] Attached to PID 4242 via ptrace \(ravir\) \.\.\.\s*\n)") +
                            R"(\[\+\] Watching write\(\)/pwrite64\(\)/writev\(\) on fd 7 only\s*\n)" +
                            R"(\[i\] writes through io_uring, aio, splice, sendfile or mmap are not shown\s*\n\s*\n)" + t +
                            R"(write 5B: "hello"\s*\n)" + t + R"(write 12B: "\\x1b\[31mred\\xff\\n\\t\\""\s*\n)" + t +
                            R"(write 8192B \(showing first 4096B\): "abc"\s*\n)" + t + R"(writev 3B: "xyz"\s*\n)" +
                            R"(\[\+\] stream ended: process 4242 has exited)");
  EXPECT_TRUE(std::regex_search(screen, expected)) << screen;
  // The escape sequence in the data reached the terminal as text only.
  EXPECT_EQ(tmux_.ScreenWithEscapes().find("\x1b[31m"), std::string::npos);
  EXPECT_NE(screen.find("[Esc] Back"), std::string::npos);

  tmux_.Keys({"Escape"});
  EXPECT_TRUE(tmux_.WaitFor(kDetailKeys));
}

TEST_F(StreamTest, AFloodOfWritesKeepsTheScreenResponsive) {
  // substr(5) drops the first five characters of the event line so that it follows "repeat 5000 ".
  // The "last" write marks the end of the flood, and "hang" keeps the stream open.
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576) + "[STREAM]\nline {\"type\":\"attached\"}\n" +
                           "repeat 5000 " + WriteEventLine(5, 5, false, "hello").substr(5) +
                           WriteEventLine(4, 4, false, "last") + "hang\n");
  ASSERT_TRUE(OpenStream(fake, kTitle));
  // Seeing "last" means all 5000 writes were handled before it; the title must still be on the top
  // line.
  ASSERT_TRUE(tmux_.WaitFor("write 4B: \"last\""));
  const auto lines = tmux_.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Live write stream"), std::string::npos) << tmux_.Screen();
  tmux_.Keys({"Escape"});
  EXPECT_TRUE(tmux_.WaitFor(kDetailKeys));
  // Esc closes the stream connection, which the fake logs as peer closed.
  EXPECT_TRUE(fake.WaitForLog("peer closed: STREAM 4242 7"));
}

TEST_F(StreamTest, RefusalShowsTheDaemonsReason) {
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576) +
                           "[STREAM]\nline {\"type\":\"error\",\"message\":\"PID 4242 is already traced\"}\n");
  ASSERT_TRUE(OpenStream(fake, kTitle));
  // The stream is open once the request is written; the daemon's refusal comes as its first reply.
  ASSERT_TRUE(tmux_.WaitFor("[!] PID 4242 is already traced"));
  // A refusal is not an end of stream, so no end line appears.
  EXPECT_EQ(tmux_.Screen().find("[+] stream ended"), std::string::npos);
  tmux_.Keys({"Escape"});
  EXPECT_TRUE(tmux_.WaitFor(kDetailKeys));
}

// Leaving an open stream closes it: by the screen's key, by quitting, or by a signal from outside.
struct Leave {
  const char* name;
  const char* key;  // sent when not null
  int signal;       // sent to dorv otherwise
  int status;       // dorv's exit status; -1 when it stays
  // Compared with dorv's stderr only when it exits.
  const char* stderrText;
};
void PrintTo(const Leave& c, std::ostream* os) { *os << c.name; }

class LeaveStreamTest : public StreamTest, public ::testing::WithParamInterface<Leave> {};

TEST_P(LeaveStreamTest, ClosesTheStream) {
  const Leave& c = GetParam();
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576) + "[STREAM]\nline {\"type\":\"attached\"}\n" +
                           WriteEventLine(5, 5, false, "hello") + "hang\n");
  ASSERT_TRUE(OpenStream(fake, kTitle));
  ASSERT_TRUE(tmux_.WaitFor(kAttached));
  ASSERT_TRUE(tmux_.WaitFor("write 5B: \"hello\""));

  if (c.key) {
    tmux_.Keys({c.key});
  } else {
    ASSERT_EQ(::kill(tmux_.PanePid(), c.signal), 0);
  }
  // Every way of leaving must close the stream connection.
  EXPECT_TRUE(fake.WaitForLog("peer closed: STREAM 4242 7"));
  if (c.status >= 0) {
    // Comparing with an optional makes a missing exit status fail as well.
    EXPECT_EQ(tmux_.WaitExit(), std::optional<int>(c.status)) << tmux_.ExitReport();
    EXPECT_EQ(DorvStderr(), c.stderrText);
  } else {
    EXPECT_TRUE(tmux_.WaitFor(kDetailKeys));
    EXPECT_FALSE(tmux_.Dead());
  }
}

// Ctrl-C typed in the pane and SIGINT from outside end differently: exit 0 with nothing on stderr,
// versus exit 1 with the interrupt message.
INSTANTIATE_TEST_SUITE_P(Ways, LeaveStreamTest,
                         ::testing::Values(Leave{"Esc", "Escape", 0, -1, ""}, Leave{"CtrlC", "C-c", 0, 0, ""},
                                           Leave{"Sigterm", nullptr, SIGTERM, 0, ""},
                                           Leave{"Sigint", nullptr, SIGINT, 1,
                                                 "dorv: program was killed: program was interrupted\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

using TreeTest = DorvE2eTest;

// The index of the line that begins with text, or -1.
int lineStarting(const std::vector<std::string>& lines, const std::string& text) {
  // rfind(text, 0) == 0 checks that the line begins with text.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(text, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(TreeTest, OpensAndClosesDirectoriesAndOpensAFilesDetail) {
  // Two holders share b.log, so its node sums 1M and 3M into 4.0M with 2 fds; the total 1048576 +
  // 1048576 + 3145728 + 10 = 5242890 is passed to ScanScript.
  const std::vector<FakeEntry> entries = {
      {.pid = 100, .fd = 4, .size = 1048576, .comm = "alpha", .path = "/var/log/a.log"},
      {.pid = 200, .fd = 5, .size = 1048576, .comm = "beta", .path = "/var/log/b.log"},
      {.pid = 201, .fd = 6, .size = 3145728, .comm = "gamma", .path = "/var/log/b.log"},
      {.pid = 300, .fd = 7, .size = 10, .comm = "xray", .path = "/tmp/x"},
  };
  FakeRavir fake(dir_, ScanScript(entries, 5242890));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(4, 4));

  tmux_.Keys({"v"});
  ASSERT_TRUE(tmux_.WaitFor("Hidden filesystem"));
  ASSERT_TRUE(tmux_.WaitFor("Reconstructed from paths that no longer exist on disk"));
  {
    const auto lines = tmux_.Lines();
    // Top-level folders start closed and are sorted by name, so tmp/ comes just above var/.
    const int tmp = lineStarting(lines, "▸ tmp/");
    ASSERT_GE(tmp, 0) << tmux_.Screen();
    EXPECT_EQ(lineStarting(lines, "▸ var/"), tmp + 1) << tmux_.Screen();
  }

  // Down moves from tmp/ to var/, and Enter opens it.
  tmux_.Keys({"Down", "Enter"});
  ASSERT_TRUE(tmux_.WaitFor("▾ var/"));
  ASSERT_TRUE(tmux_.WaitFor("  ▸ log/"));
  // Down moves to log/ inside var/, and Enter opens it.
  tmux_.Keys({"Down", "Enter"});
  ASSERT_TRUE(tmux_.WaitFor("      a.log  [1.0M]"));
  {
    const auto lines = tmux_.Lines();
    const int log = lineStarting(lines, "  ▾ log/");
    ASSERT_GE(log, 0) << tmux_.Screen();
    EXPECT_EQ(lineStarting(lines, "      a.log  [1.0M]"), log + 1) << tmux_.Screen();
    EXPECT_EQ(lineStarting(lines, "      b.log  [4.0M, 2 fds]"), log + 2) << tmux_.Screen();
  }

  // A file held twice opens the detail of its larger holder.
  tmux_.Keys({"Down", "Down", "Enter"});
  // From log/, two Downs land on b.log, and gamma's 3M is the larger hold.
  ASSERT_TRUE(tmux_.WaitFor("PID 201 - gamma"));
  tmux_.Keys({"Escape"});
  ASSERT_TRUE(tmux_.WaitFor("Hidden filesystem"));
  // Coming back keeps the folders opened before the detail was shown.
  EXPECT_TRUE(tmux_.WaitFor("      b.log  [4.0M, 2 fds]"));

  // From b.log, two Ups reach log/, and Enter closes it again.
  tmux_.Keys({"Up", "Up", "Enter"});
  ASSERT_TRUE(tmux_.WaitFor("  ▸ log/"));
  EXPECT_TRUE(tmux_.WaitGone("a.log"));

  tmux_.Keys({"Escape"});
  // Esc on the tree screen returns to the table of all four entries.
  EXPECT_TRUE(WaitForTable(4, 4));
}

}  // namespace
}  // namespace dorv::e2e
