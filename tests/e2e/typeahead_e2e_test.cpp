// Keys typed ahead in one write to the real dorv in tmux: each reaches the screen on top when it
// is handled, so no question is answered that was not shown and nothing is sent unconfirmed.
#include <gtest/gtest.h>

#include <memory>

#include "tests/e2e/e2e_fixture.h"

namespace dorv::e2e {
namespace {

const char kDetailTitle[] = "PID 4242 - nginx";
const char kDetailKeys[] = "[s] Stream live writes";

struct TypedAhead {
  const char* name;
  const char* typed;  // one send-keys -l: the bytes reach dorv in one write
  const char* shown;  // what is on top afterwards
};
void PrintTo(const TypedAhead& c, std::ostream* os) { *os << c.name; }

class TypeaheadTest : public DorvE2eTest, public ::testing::WithParamInterface<TypedAhead> {};

TEST_P(TypeaheadTest, NothingIsSentThatWasNotConfirmed) {
  const TypedAhead& c = GetParam();
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576) +
                           "[TRUNCATE]\nline {\"type\":\"ok\",\"ok\":true,\"freed\":1048576}\n"
                           "[HUP]\nline {\"type\":\"ok\",\"ok\":true}\n"
                           "[KILL]\nline {\"type\":\"ok\",\"ok\":true}\n");
  ASSERT_TRUE(OpenDetail(fake, kDetailTitle));

  tmux_.Type(c.typed);
  ASSERT_TRUE(tmux_.WaitFor(c.shown)) << tmux_.Screen();
  // Close whatever is open without answering yes, back to the table, and rescan: a request sent
  // by the keys above would be logged before that scan.
  tmux_.Keys({"Escape"});
  ASSERT_TRUE(tmux_.WaitFor(kDetailKeys));
  tmux_.Keys({"Escape"});
  ASSERT_TRUE(tmux_.WaitGone(kDetailKeys));
  tmux_.Keys({"r"});
  ASSERT_TRUE(fake.WaitForLog("request: SCAN 0 0", 2));
  for (const auto& line : fake.Log()) {
    if (line == "request: ") continue;  // the harness's own readiness probe
    EXPECT_TRUE(line.rfind("request: SCAN", 0) == 0 || line == "request: PING") << "unexpected " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TypeaheadTest,
    ::testing::Values(
        // "t" opens the truncate question; "k" is not an answer there; esc and "y" arrive as one
        // alt+y, which answers nothing. Only one question was ever open.
        TypedAhead{"TruncateThenKillThenEscY", "tk\x1by", "[y] Yes    [n / Esc] Cancel"},
        // "n" answers the truncate question; "h" then opens the SIGHUP question on the detail screen.
        TypedAhead{"TruncateNoThenSighup", "tnh", "Send SIGHUP to PID 4242 (nginx)?"},
        // The typed word goes into the KILL prompt, which is on top from the first key on.
        TypedAhead{"KillWithWordUnconfirmed", "kKILL", "> KILL"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorv::e2e
