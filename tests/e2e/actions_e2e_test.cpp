// The detail screen's actions in tmux against the fake daemon: what each confirmation sends, the
// notice on the table, and a daemon's refusal shown on the detail screen.
#include <gtest/gtest.h>

#include <memory>

#include "tests/e2e/e2e_fixture.h"

namespace dorv::e2e {
namespace {

const char kDetailTitle[] = "PID 4242 - nginx";
const char kDetailKeys[] = "[s] Stream live writes";

std::string actionScript() {
  return ScanScript({FakeEntry{}}, 1048576) +
         "[TRUNCATE]\nline {\"type\":\"ok\",\"ok\":true,\"freed\":1048576}\n"
         "[HUP]\nline {\"type\":\"ok\",\"ok\":true}\n"
         "[KILL]\nline {\"type\":\"ok\",\"ok\":true}\n";
}

class ActionTest : public DorvE2eTest {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<FakeRavir>(dir_, actionScript());
    ASSERT_TRUE(OpenDetail(*fake_, kDetailTitle));
  }

  // Presses the action's key and waits for its confirmation to show.
  void openConfirmation(const std::string& key) {
    tmux_.Keys({key});
    ASSERT_TRUE(tmux_.WaitFor(key == "k" ? "Type KILL and press Enter to confirm" : "[y] Yes    [n / Esc] Cancel"));
  }

  // Types text into the kill confirmation and waits for the input to show it.
  void typeWord(const std::string& word) {
    tmux_.Type(word);
    ASSERT_TRUE(tmux_.WaitFor("> " + word));
  }

  std::unique_ptr<FakeRavir> fake_;
};

struct Confirmed {
  const char* name;
  const char* key;
  const char* question;
  const char* request;
  const char* notice;
};
void PrintTo(const Confirmed& c, std::ostream* os) { *os << c.name; }

class ConfirmedActionTest : public ActionTest, public ::testing::WithParamInterface<Confirmed> {};

TEST_P(ConfirmedActionTest, SendsTheRequestAndShowsTheNoticeOnTheTable) {
  const Confirmed& c = GetParam();
  openConfirmation(c.key);
  EXPECT_NE(tmux_.Screen().find(c.question), std::string::npos) << tmux_.Screen();
  if (std::string(c.key) == "k") {
    typeWord("KILL");
    tmux_.Keys({"Enter"});
  } else {
    tmux_.Keys({"y"});
  }
  EXPECT_TRUE(fake_->WaitForLog(c.request));
  ASSERT_TRUE(tmux_.WaitFor(std::string(" ") + c.notice + "  |  Hidden files: 1 (showing 1)"));
  // The action's result rescans the table.
  EXPECT_TRUE(fake_->WaitForLog("request: SCAN 0 0", 2));
}

INSTANTIATE_TEST_SUITE_P(Actions, ConfirmedActionTest,
                         ::testing::Values(Confirmed{"Truncate", "t",
                                                     "Truncate hidden file held by PID 4242 fd 7 (1.0M)?",
                                                     "request: TRUNCATE 4242 7", "Freed 1.0M (PID 4242, fd 7)"},
                                           Confirmed{"Sighup", "h", "Send SIGHUP to PID 4242 (nginx)?",
                                                     "request: HUP 4242", "SIGHUP sent to PID 4242"},
                                           Confirmed{"Sigkill", "k", "SIGKILL PID 4242 (nginx)?", "request: KILL 4242",
                                                     "SIGKILL sent to PID 4242"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Declined {
  const char* name;
  const char* key;
  const char* typed;  // typed into the kill confirmation before "enter"; null: answer key only
  const char* answer;
};
void PrintTo(const Declined& c, std::ostream* os) { *os << c.name; }

class DeclinedActionTest : public ActionTest, public ::testing::WithParamInterface<Declined> {};

TEST_P(DeclinedActionTest, SendsNothingAndReturnsToTheDetail) {
  const Declined& c = GetParam();
  openConfirmation(c.key);
  if (c.typed) typeWord(c.typed);
  tmux_.Keys({c.answer});
  ASSERT_TRUE(tmux_.WaitFor(kDetailKeys));
  EXPECT_TRUE(tmux_.WaitGone("Cancel"));

  // A rescan from the table is the barrier: a request of the declined action would be logged first.
  tmux_.Keys({"Escape"});
  ASSERT_TRUE(tmux_.WaitGone(kDetailKeys));
  tmux_.Keys({"r"});
  ASSERT_TRUE(fake_->WaitForLog("request: SCAN 0 0", 2));
  for (const auto& line : fake_->Log()) {
    if (line == "request: ") continue;  // the harness's own readiness probe
    EXPECT_TRUE(line.rfind("request: SCAN", 0) == 0 || line == "request: PING") << "unexpected " << line;
  }
  EXPECT_EQ(tmux_.Screen().find("sent to PID"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DeclinedActionTest,
    ::testing::Values(Declined{"TruncateNo", "t", nullptr, "n"}, Declined{"TruncateEsc", "t", nullptr, "Escape"},
                      Declined{"SighupNo", "h", nullptr, "n"}, Declined{"KillLowerCase", "k", "kill", "Enter"},
                      Declined{"KillWithBlank", "k", "KILL ", "Enter"}, Declined{"KillEsc", "k", nullptr, "Escape"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
  const char* name;
  const char* reply;  // the TRUNCATE block's steps
  const char* shown;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RefusedActionTest : public DorvE2eTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedActionTest, ShowsTheErrorOnTheDetailScreen) {
  const Refusal& c = GetParam();
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576) + "[TRUNCATE]\n" + c.reply);
  ASSERT_TRUE(OpenDetail(fake, kDetailTitle));
  tmux_.Keys({"t"});
  ASSERT_TRUE(tmux_.WaitFor("[y] Yes"));
  tmux_.Keys({"y"});

  ASSERT_TRUE(tmux_.WaitFor(c.shown));
  const std::string screen = tmux_.Screen();
  EXPECT_NE(screen.find(kDetailTitle), std::string::npos) << "the detail screen must stay open:\n" << screen;
  EXPECT_NE(screen.find(kDetailKeys), std::string::npos) << screen;
  EXPECT_EQ(fake.Count("request: TRUNCATE 4242 7"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RefusedActionTest,
    ::testing::Values(Refusal{"ErrorLine",
                              "line {\"type\":\"error\",\"message\":\"file is memory-mapped by PID 4242\"}\n",
                              "Error: file is memory-mapped by PID 4242"},
                      // A daemon that hangs up without a word is an error too, never a success.
                      Refusal{"NoReply", "close\n", "Error: "}),
    [](const auto& info) { return std::string(info.param.name); });


// A daemon that tells who holds the file and how it treats SIGHUP: the identity goes back with
// each action, and a SIGHUP that would terminate the holder is confirmed by typing HUP.
class IdentityActionTest : public DorvE2eTest {
 protected:
  void SetUp() override {
    const std::string entry =
        "line {\"type\":\"entry\",\"pid\":4242,\"fd\":7,\"mode\":\"w\",\"size\":2147483648,\"uid\":0,"
        "\"user\":\"root\",\"comm\":\"nginx\",\"cmdline\":\"python3 app.py\",\"path\":\"/var/log/app.log\","
        "\"inode\":131074,\"dev_major\":8,\"dev_minor\":1,\"mtime\":1700000000,\"file_id\":\"8:1:131074:1.5\","
        "\"start_time\":987654,\"sighup\":\"default\",\"allocated\":0}\n";
    fake_ = std::make_unique<FakeRavir>(
        dir_, "[PING]\nline {\"type\":\"pong\"}\n[SCAN]\n" + entry + "line {\"type\":\"end\",\"total_bytes\":0}\n" +
                  "[TRUNCATE]\nline {\"type\":\"ok\",\"ok\":true,\"freed\":0}\n"
                  "[HUP]\nline {\"type\":\"ok\",\"ok\":true}\n");
    ASSERT_TRUE(OpenDetail(*fake_, kDetailTitle));
  }
  std::unique_ptr<FakeRavir> fake_;
};

TEST_F(IdentityActionTest, SighupThatTerminatesIsTypedAndCarriesTheStartTime) {
  ASSERT_TRUE(tmux_.WaitFor("sighup:   not handled: SIGHUP would terminate the process"));
  EXPECT_NE(tmux_.Screen().find("2.0G (on disk: 0B)"), std::string::npos) << tmux_.Screen();
  tmux_.Keys({"h"});
  ASSERT_TRUE(tmux_.WaitFor("SIGHUP will terminate PID 4242 (nginx): it does not handle SIGHUP."));
  ASSERT_TRUE(tmux_.WaitFor("Type HUP and press Enter to confirm, or Esc to cancel."));
  // "y" is not an answer here.
  tmux_.Type("y");
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(tmux_.WaitFor(kDetailKeys));
  tmux_.Keys({"h"});
  ASSERT_TRUE(tmux_.WaitFor("Type HUP and press Enter"));
  tmux_.Type("HUP");
  ASSERT_TRUE(tmux_.WaitFor("> HUP"));
  tmux_.Keys({"Enter"});
  EXPECT_TRUE(fake_->WaitForLog("request: HUP 4242 987654"));
  ASSERT_TRUE(tmux_.WaitFor("SIGHUP sent to PID 4242"));
  EXPECT_EQ(fake_->Count("request: HUP 4242 987654"), 1);
}

TEST_F(IdentityActionTest, TruncateCarriesTheFileIdentity) {
  tmux_.Keys({"t"});
  ASSERT_TRUE(tmux_.WaitFor("[y] Yes"));
  tmux_.Keys({"y"});
  EXPECT_TRUE(fake_->WaitForLog("request: TRUNCATE 4242 7 8:1:131074:1.5 987654"));
}


// A 4,000-byte path at 80x24 and at 20x6: the detail view keeps its title, the PID and the command
// line in sight and the view never runs past the terminal.
TEST_F(DorvE2eTest, DetailFitsTheTerminalWithAHugePath) {
  FakeEntry e;
  e.path = "/" + std::string(4000, 'p');
  FakeRavir fake(dir_, ScanScript({e}, 1048576));
  ASSERT_TRUE(OpenDetail(fake, kDetailTitle));
  for (const auto& [w, h] : {std::pair{80, 24}, std::pair{20, 6}}) {
    tmux_.Resize(w, h);
    ASSERT_TRUE(tmux_.WaitUntil(
        [&](const std::string& screen) {
          return screen.find("PID 4242") != std::string::npos && screen.find("cmdline:") != std::string::npos &&
                 screen.find("\u256d") != std::string::npos && screen.find("\u2570") != std::string::npos;
        },
        "the whole box with its title and command line at " + std::to_string(w) + "x" + std::to_string(h)))
        << tmux_.Screen();
  }
}

}  // namespace
}  // namespace dorv::e2e
