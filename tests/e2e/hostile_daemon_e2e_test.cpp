// A daemon that lies: its texts carry escape sequences, line breaks, bad UTF-8 and huge names, and
// it may never answer. None of it reaches the terminal as control, and the loop never waits on it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace dorv::e2e {
namespace {

const std::string kOsc = "\x1b]0;PWNED\x07";
// How dorv shows those bytes: as text.
const std::string kOscShown = R"(\x1b]0;PWNED\x07)";

FakeEntry hostileEntry() {
  return FakeEntry{.user = "\x1b[31mroot",
                   .comm = kOsc + "evil",
                   .cmdline = kOsc +
                              "\x1b[31m\xc2\x9b"
                              "2J done",
                   .path = "/var/log/\x1b[2J\x1b[H\ninjected\r.log"};
}

FakeEntry hugeEntry() {
  return FakeEntry{.pid = 5151, .fd = 3, .comm = std::string(10240, 'A'), .path = "/" + std::string(10240, 'b')};
}

std::string hostileScan() { return ScanScript({hostileEntry(), hugeEntry()}, 2097152); }

struct Step {
  const char* key;
  const char* waitFor;
};

struct Hostile {
  const char* name;
  std::string script;
  std::vector<Step> steps;  // keys from the table to the screen under test
  std::string shown;        // text that must be on that screen
  bool boxed;               // the screen is a box in the middle rather than full-width bars
};
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

class HostileDaemonTest : public DorvE2eTest, public ::testing::WithParamInterface<Hostile> {};

// The lines inside the box between its top and bottom border, each with both side borders only.
::testing::AssertionResult boxIntact(const std::vector<std::string>& lines) {
  int top = -1, bottom = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (top < 0 && lines[i].find("╭") != std::string::npos) top = static_cast<int>(i);
    if (lines[i].find("╰") != std::string::npos) bottom = static_cast<int>(i);
  }
  if (top < 0 || bottom <= top) return ::testing::AssertionFailure() << "no box";
  for (int i = top + 1; i < bottom; ++i) {
    size_t bars = 0;
    for (size_t at = lines[i].find("│"); at != std::string::npos; at = lines[i].find("│", at + 1)) ++bars;
    if (bars != 2) return ::testing::AssertionFailure() << "box line " << i << " has " << bars << " borders";
  }
  return ::testing::AssertionSuccess();
}

TEST_P(HostileDaemonTest, CannotRetitleRecolourOrMoveTheScreen) {
  const Hostile& c = GetParam();
  FakeRavir fake(dir_, c.script);
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(tmux_.WaitFor("Vantrel"));
  const std::string title = tmux_.Title();
  for (const Step& s : c.steps) {
    tmux_.Keys({s.key});
    ASSERT_TRUE(tmux_.WaitFor(s.waitFor));
  }
  ASSERT_TRUE(tmux_.WaitFor(c.shown));

  const std::string screen = tmux_.Screen();
  const auto lines = tmux_.Lines();
  EXPECT_EQ(tmux_.Title(), title);
  EXPECT_EQ(tmux_.Title().find("PWNED"), std::string::npos);
  const std::string styled = tmux_.ScreenWithEscapes();
  EXPECT_EQ(styled.find("\x1b[31m"), std::string::npos) << "injected red:\n" << styled;
  for (const auto& line : lines) {
    if (line.find("injected") == std::string::npos) continue;
    EXPECT_TRUE(line.find("/var/log/") != std::string::npos || line.find("PWNED") != std::string::npos)
        << "a line break went through:\n"
        << screen;
  }
  if (c.boxed) {
    EXPECT_TRUE(boxIntact(lines)) << screen;
  } else {
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[0].find(c.steps.empty() ? "Vantrel" : "Live write stream"), std::string::npos) << screen;
  }
}

std::vector<Hostile> hostileCases() {
  return {
      {"Table", hostileScan(), {}, kOscShown + "evil", false},
      {"Detail", hostileScan(), {{"g", "Vantrel"}, {"Enter", "cmdline:"}}, "cmdline:  " + kOscShown, true},
      {"ActionError",
       hostileScan() + "[TRUNCATE]\nline "
                       "{\"type\":\"error\",\"message\":\"\\u001b]0;PWNED\\u0007\\u001b[31mno\\nway\\u001b[2J\"}\n",
       {{"g", "Vantrel"}, {"Enter", "cmdline:"}, {"t", "[y] Yes"}, {"y", "Error: "}},
       "Error: " + kOscShown,
       true},
      {"ScanError",
       "[PING]\nline {\"type\":\"pong\"}\n[SCAN]\nline {\"type\":\"error\",\"message\":"
       "\"\\u001b]0;PWNED\\u0007\\u001b[31minjected\\nlater\\u001b[2J\"}\n",
       {},
       "[!] " + kOscShown,
       false},
      {"StreamData",
       hostileScan() + "[STREAM]\nline {\"type\":\"attached\"}\n" +
           WriteEventLine(21, 21, false, kOsc + "\x1b[31m\x1b[2J\r\n") + "hang\n",
       {{"g", "Vantrel"}, {"Enter", "cmdline:"}, {"s", "[+] Watching"}},
       R"(write 21B: "\x1b]0;PWNED\a\x1b[31m\x1b[2J\r\n")",
       false},
      // JSON cannot carry bad UTF-8: the line is malformed and the scan fails with a readable error.
      {"InvalidUtf8",
       "[PING]\nline {\"type\":\"pong\"}\n[SCAN]\n"
       "raw {\"type\":\"entry\",\"pid\":1,\"fd\":3,\"comm\":\"\\xff\\xfe\\x1b]0;PWNED\\x07\"}\\n\n"
       "line {\"type\":\"end\",\"total_bytes\":0}\n",
       {},
       "[!] connection closed unexpectedly during SCAN",
       false},
  };
}

INSTANTIATE_TEST_SUITE_P(Screens, HostileDaemonTest, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

using LyingDaemonTest = DorvE2eTest;

TEST_F(LyingDaemonTest, HugeNamesAreCutToTheirColumns) {
  FakeRavir fake(dir_, hostileScan());
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(2, 2));
  const auto lines = tmux_.Lines();
  int header = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Was at") != std::string::npos) header = static_cast<int>(i);
  }
  ASSERT_GE(header, 0) << tmux_.Screen();
  ASSERT_LT(header + 2, static_cast<int>(lines.size()));
  const std::string& huge = lines[header + 2];
  EXPECT_NE(huge.find("5151"), std::string::npos) << tmux_.Screen();
  EXPECT_NE(huge.find("AAA…"), std::string::npos) << huge;
  EXPECT_NE(huge.find("/bbb"), std::string::npos) << huge;
  EXPECT_NE(huge.find("…"), huge.rfind("…")) << "both long cells end in an ellipsis: " << huge;
  EXPECT_NE(lines[header + 1].find("4242"), std::string::npos) << tmux_.Screen();
}

// A daemon that takes every request and never answers a scan.
TEST_F(LyingDaemonTest, SilentDaemonNeverBlocksKeys) {
  using Clock = std::chrono::steady_clock;
  FakeRavir fake(dir_, "[PING]\nline {\"type\":\"pong\"}\n[SCAN]\nhang\n");
  ASSERT_TRUE(fake.Ready());
  // Each answer must come long before the client's 5 s limit on a hung scan.
  const auto quick = std::chrono::milliseconds(2500);
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(tmux_.WaitFor("scanning", quick));
  ASSERT_TRUE(fake.WaitForLog("request: SCAN 0 0", 1, quick));

  // One scan at a time: r asks for one more, which starts once the hung one gives up at the
  // client's 5 s limit; keys are answered all the while.
  tmux_.Keys({"r"});
  tmux_.Keys({"/"});
  ASSERT_TRUE(tmux_.WaitFor("Filter by process name", quick));
  tmux_.Type("abc");
  ASSERT_TRUE(tmux_.WaitFor("> abc", quick));
  tmux_.Keys({"Escape"});
  ASSERT_TRUE(tmux_.WaitGone("> abc", quick));
  EXPECT_EQ(fake.Count("request: SCAN 0 0"), 1);
  // A second hung scan, started by the key.
  ASSERT_TRUE(fake.WaitForLog("request: SCAN 0 0", 2, std::chrono::seconds(10)));

  const auto start = Clock::now();
  tmux_.Keys({"q"});
  const auto status = tmux_.WaitExit(quick);
  ASSERT_TRUE(status.has_value()) << "q did not end dorv within " << quick.count() << " ms: " << tmux_.ExitReport()
                                  << "; the screen:\n"
                                  << tmux_.Screen();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(Clock::now() - start, quick);
}

}  // namespace
}  // namespace dorv::e2e
