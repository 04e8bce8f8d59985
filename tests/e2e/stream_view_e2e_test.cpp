// The stream screen's view in tmux against the fake daemon: pause, scrolling back, rates, what it tells.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "tests/e2e/e2e_fixture.h"

namespace dorv::e2e {
namespace {

const char kDetailKeys[] = "[s] Stream live writes";
const char kTitle[] = "Live write stream -> PID 4242 (nginx)";

class StreamViewTest : public DorvE2eTest {
 protected:
  // The header's second line: the rates and counts.
  std::string status() const {
    const auto lines = tmux_.Lines();
    return lines.size() > 1 ? lines[1] : "";
  }

  ::testing::AssertionResult waitStatus(const std::string& pattern) const {
    const std::regex re(pattern);
    return tmux_.WaitUntil(
        [&](const std::string& screen) {
          const auto nl = screen.find('\n');
          const auto next = screen.find('\n', nl + 1);
          return nl != std::string::npos && std::regex_search(screen.substr(nl + 1, next - nl - 1), re);
        },
        "status line matching " + pattern);
  }
};

// Numbered writes "w000" and on, each its own script line.
std::string numberedWrites(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += WriteEventLine(4, 4, false, fmt::format("w{:03}", i));
  return s;
}

TEST_F(StreamViewTest, PauseKeepsCountingAndResumeShowsWhatCame) {
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576) + "[STREAM]\nline {\"type\":\"attached\"}\n" +
                           numberedWrites(0, 5) + "sleep 3000\n" + numberedWrites(5, 8) +
                           "line {\"type\":\"dropped\",\"count\":120}\nline {\"type\":\"stream_end\"}\nhang\n");
  ASSERT_TRUE(OpenStream(fake, kTitle));
  ASSERT_TRUE(tmux_.WaitFor("\"w004\""));
  EXPECT_TRUE(tmux_.WaitFor("[i] writes through io_uring, aio, splice, sendfile or mmap are not shown"));
  tmux_.Keys({"Space"});
  ASSERT_TRUE(waitStatus("PAUSED"));
  // The writes after the pause are counted in the header, and not drawn.
  ASSERT_TRUE(waitStatus(R"(   8 writes, 120 not shown)")) << tmux_.Screen();
  EXPECT_EQ(tmux_.Screen().find("w005"), std::string::npos) << tmux_.Screen();
  EXPECT_EQ(tmux_.Screen().find("stream ended"), std::string::npos) << tmux_.Screen();

  tmux_.Keys({"Space"});
  ASSERT_TRUE(tmux_.WaitFor("[+] stream ended: process 4242 has exited"));
  const std::string screen = tmux_.Screen();
  const std::regex order(R"("w007"\s*\n\[!\] 120 writes not shown: the viewer fell behind\s*\n)"
                         R"(\[\+\] stream ended: process 4242 has exited)");
  EXPECT_TRUE(std::regex_search(screen, order)) << screen;
  EXPECT_EQ(status().find("PAUSED"), std::string::npos) << status();
}

TEST_F(StreamViewTest, ScrollsBackThroughKeptLinesAndFollowsAgain) {
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576) + "[STREAM]\nline {\"type\":\"attached\"}\n" +
                           numberedWrites(0, 100) + "sleep 1000\n" + numberedWrites(100, 101) + "hang\n");
  ASSERT_TRUE(OpenStream(fake, kTitle));
  ASSERT_TRUE(tmux_.WaitFor("\"w099\""));
  // Held back, the view stands still while the next write arrives.
  tmux_.Keys({"PageUp"});
  ASSERT_TRUE(waitStatus("SCROLLED BACK"));
  ASSERT_TRUE(waitStatus(R"(   101 writes)"));
  EXPECT_EQ(tmux_.Screen().find("w100"), std::string::npos) << tmux_.Screen();
  EXPECT_EQ(tmux_.Screen().find("w099"), std::string::npos) << tmux_.Screen();

  tmux_.Keys({"g"});
  ASSERT_TRUE(tmux_.WaitFor("[+] Attached to PID 4242"));
  tmux_.Keys({"Down"});
  ASSERT_TRUE(tmux_.WaitGone("[+] Attached to PID 4242"));
  tmux_.Keys({"G"});
  ASSERT_TRUE(tmux_.WaitFor("\"w100\""));
  EXPECT_TRUE(tmux_.WaitGone("SCROLLED BACK"));
  const auto lines = tmux_.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(Tmux::kHeight));
  EXPECT_NE(lines[0].find(kTitle), std::string::npos);
}

// The rates count the writes of the last seconds and fall to zero once the writer is quiet.
TEST_F(StreamViewTest, HeaderShowsRates) {
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576) + "[STREAM]\nline {\"type\":\"attached\"}\n" +
                           "repeat 50 " + WriteEventLine(1024, 4, false, "abcd").substr(5) + "hang\n");
  ASSERT_TRUE(OpenStream(fake, kTitle));
  ASSERT_TRUE(waitStatus(R"(\b[1-9][0-9.]* writes/s  [1-9][0-9.]*K/s   50 writes)")) << status();
  ASSERT_TRUE(waitStatus(R"(\b0\.0 writes/s  0B/s   50 writes)")) << status();
}

// At the smallest size the title is still the first line and nothing scrolls the terminal.
TEST_F(StreamViewTest, FitsASmallTerminal) {
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576) + "[STREAM]\nline {\"type\":\"attached\"}\n" +
                           WriteEventLine(300, 300, false, std::string(300, 'z')) + "hang\n");
  ASSERT_TRUE(OpenStream(fake, kTitle));
  ASSERT_TRUE(tmux_.WaitFor("zzzz"));
  tmux_.Resize(20, 6);
  ASSERT_TRUE(tmux_.WaitUntil(
      [](const std::string& screen) { return screen.rfind(" Live write stream", 0) == 0 && screen.find("[Esc]") != std::string::npos; },
      "the title on the first line at 20x6"));
  const auto lines = tmux_.Lines();
  EXPECT_EQ(lines.size(), 6u) << tmux_.Screen();
  EXPECT_NE(lines.back().find("[Esc] Back"), std::string::npos) << tmux_.Screen();
}

}  // namespace
}  // namespace dorv::e2e
