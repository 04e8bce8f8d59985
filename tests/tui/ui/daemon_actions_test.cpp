// The detail screen's actions and the stream screen's attach against the scripted daemon.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/fake_daemon/fake_daemon.h"
#include "tests/tui/ui/screen_test_util.h"
#include "tui/ui/detail_screen.h"
#include "tui/ui/stream_screen.h"

namespace dorv::ui {
namespace {

using namespace dorv::ui::testing;
using namespace std::chrono_literals;
using term::KeyMsg;

// The size of 1048576 bytes makes the truncate label read "Freed 1.0M".
client::HiddenEntry sampleEntry() {
  client::HiddenEntry e = heldFile(4242, 7, "nginx", "/var/log/app.log");
  e.Size = 1048576;
  return e;
}

std::shared_ptr<const client::Client> clientFor(const std::string& socket) {
  auto c = std::make_shared<client::Client>();
  c->SocketPath = socket;
  c->Timeout = 5000ms;
  return c;
}

// The command an action starts once its confirmation is answered yes.
Cmd confirmed(DetailScreen& screen, const std::string& key) {
  // If the key pushed no confirmation, an empty Cmd is returned.
  const ScreenPtr confirm = pushedOf(screen.Update(KeyMsg{key}));
  if (!confirm) return {};
  confirm->Init();
  // "k" opens the typed confirmation, which needs the word KILL and Enter, while the other actions
  // take a single "y".
  const std::vector<std::string> keys =
      key == "k" ? std::vector<std::string>{"K", "I", "L", "L", "enter"} : std::vector<std::string>{"y"};
  for (const auto& k : keys) {
    // At the first key whose pop carries a result, that result goes back to the detail screen, and
    // the command the screen returns is the action itself.
    if (const auto pop = popOf(confirm->Update(KeyMsg{k})); pop && pop->result) {
      return screen.Update(resultMsg{*pop->result});
    }
  }
  return {};
}

TEST(DetailActions, OutcomesOfTheDaemon) {
  struct Case {
    std::string key;
    std::string script;
    std::string request;
    std::string label;   // on success
    std::string status;  // on failure
  };
  // These are the reply lines the fake daemon is scripted to send: a success reporting 1048576
  // bytes freed, and a permission error.
  const std::string ok = "line {\"type\":\"ok\",\"ok\":true,\"freed\":1048576}\n";
  const std::string denied = "line {\"type\":\"error\",\"message\":\"operation not permitted\"}\n";
  const Case cases[] = {
      {"t", "[TRUNCATE]\n" + ok, "TRUNCATE 4242 7\n", "Freed 1.0M (PID 4242, fd 7)", ""},
      {"h", "[HUP]\n" + ok, "HUP 4242\n", "SIGHUP sent to PID 4242", ""},
      {"k", "[KILL]\n" + ok, "KILL 4242\n", "SIGKILL sent to PID 4242", ""},
      {"t", "[TRUNCATE]\n" + denied, "TRUNCATE 4242 7\n", "", "Error: operation not permitted"},
      {"h", "[HUP]\n" + denied, "HUP 4242\n", "", "Error: operation not permitted"},
      {"k", "[KILL]\nline {\"type\":\"error\",\"message\":\"no such process \\u001b[2J\"}\n", "KILL 4242\n", "",
       "Error: no such process \x1b[2J"},
  };
  for (const auto& c : cases) {
    fake::ScriptedDaemon daemon(c.script);
    DetailScreen screen(clientFor(daemon.SocketPath()), sampleEntry());
    screen.Resize(120, 40);
    // runTask runs the action's command to get its outcome message, which the screen then handles
    // like any other update.
    const Msg outcome = runTask(confirmed(screen, c.key));
    const Cmd after = screen.Update(outcome);
    // The test waits for the connection so the request line it recorded can be read.
    ASSERT_TRUE(daemon.daemon().WaitForConnections(1, 5s));
    EXPECT_EQ(daemon.Connections().at(0).requestLine, c.request);
    // A non-empty label marks a success case: the screen pops with the label as its result and its
    // status stays empty.
    if (!c.label.empty()) {
      const auto pop = popOf(after);
      ASSERT_TRUE(pop && pop->result) << c.request;
      EXPECT_EQ(std::any_cast<std::string>(*pop->result), c.label);
      EXPECT_EQ(screen.status(), "");
    } else {
      // On failure the screen stays open, returns no command and shows the daemon's message after
      // "Error: ".
      EXPECT_FALSE(after) << c.request;
      EXPECT_EQ(screen.status(), c.status);
      // Daemon text is drawn with its control characters made visible.
      EXPECT_EQ(screen.View().find("\x1b[2J"), std::string::npos);
    }
  }
}

TEST(DetailActions, RetryAfterAnErrorCloses) {
  // Two scripted replies to HUP: first an error, then a success.
  fake::ScriptedDaemon daemon(
      "[HUP 1]\nline {\"type\":\"error\",\"message\":\"busy\"}\n"
      "[HUP]\nline {\"type\":\"ok\",\"ok\":true}\n");
  DetailScreen screen(clientFor(daemon.SocketPath()), sampleEntry());
  // The failed attempt returns no command, so the screen stays and shows the error.
  EXPECT_FALSE(screen.Update(runTask(confirmed(screen, "h"))));
  EXPECT_EQ(screen.status(), "Error: busy");
  // A second attempt from the same screen succeeds and pops with the label, so an earlier error
  // does not block a retry.
  const auto pop = popOf(screen.Update(runTask(confirmed(screen, "h"))));
  ASSERT_TRUE(pop && pop->result);
  EXPECT_EQ(std::any_cast<std::string>(*pop->result), "SIGHUP sent to PID 4242");
}

TEST(DetailActions, UnreachableDaemonIsAnError) {
  // The socket lies in a directory that does not exist, so connecting fails.
  DetailScreen screen(clientFor("/nonexistent-dorv-dir/ravir.sock"), sampleEntry());
  screen.Update(runTask(confirmed(screen, "t")));
  // The status names the socket and then gives the reason in parentheses.
  EXPECT_TRUE(screen.status().starts_with("Error: can't reach ravir at /nonexistent-dorv-dir/ravir.sock ("))
      << screen.status();
}

TEST(DetailActions, CommandOutlivesItsScreen) {
  fake::ScriptedDaemon daemon("[KILL]\nline {\"type\":\"ok\",\"ok\":true}\n");
  auto screen = std::make_shared<DetailScreen>(clientFor(daemon.SocketPath()), sampleEntry());
  // The kill command is taken from the confirmed action before the screen closes and is released.
  const Cmd kill = confirmed(*screen, "k");
  screen->Update(KeyMsg{"esc"});
  screen.reset();
  // The command still runs after the DetailScreen is destroyed and yields an actionResultMsg
  // carrying the label, so it must not rely on the screen object.
  const Msg m = runTask(kill);
  const auto* outcome = std::any_cast<actionResultMsg>(&m);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->label, "SIGKILL sent to PID 4242");
}

// The stream reply: attached, one write record, then a daemon that stays silent.
const std::string kStreamScript =
    "[STREAM]\n"
    "line {\"type\":\"attached\"}\n"
    "line {\"type\":\"write\",\"tid\":4242,\"ret\":5,\"captured\":5,\"is_writev\":false,\"data_b64\":\"aGVsbG8=\"}\n"
    "hang\n";

TEST(StreamAttach, AttachReadAndLeave) {
  fake::ScriptedDaemon daemon(kStreamScript);
  auto screen = std::make_shared<StreamScreen>(clientFor(daemon.SocketPath()), sampleEntry());
  screen->Resize(100, 30);
  // Handling the attach message gives the screen four lines and returns the first read command.
  Cmd read = screen->Update(runTask(screen->Init()));
  ASSERT_EQ(screen->lines().size(), 4u);
  // The write event adds one line, which ends with its size and its data quoted.
  read = screen->Update(runTask(read));
  ASSERT_EQ(screen->lines().size(), 5u);
  EXPECT_TRUE(screen->lines().back().ends_with("] write 5B: \"hello\"")) << screen->lines().back();
  // Beside the next read, the first write starts the timer that keeps the rates current.
  ASSERT_EQ(read.kind(), Cmd::Kind::Batch);
  // Keep the next read, which is the first child of the batch, and leave the timer aside.
  read = read.children()[0];

  // The next read blocks on the silent daemon until "esc" closes the stream.
  Msg last;
  // The read runs on its own thread because it blocks until the stream is closed.
  std::thread reader([&] { last = runTask(read); });
  // Esc pops the screen and closes the stream, which unblocks the reader.
  EXPECT_TRUE(popOf(screen->Update(KeyMsg{"esc"})).has_value());
  reader.join();
  // Even a read cut short by the close yields a streamEventMsg.
  ASSERT_NE(std::any_cast<streamEventMsg>(&last), nullptr);
  // The fake daemon logs the close together with the entry's PID and fd.
  EXPECT_TRUE(daemon.daemon().WaitForLog("peer closed: STREAM 4242 7", 5s));
}

TEST(StreamAttach, StreamIsClosedWhenTheScreenIsGoneFirst) {
  struct Case {
    const char* name;
    bool runBeforeEsc;  // the attach finished, but its message had not been handled yet
    bool dropScreen;
  };
  const Case cases[] = {
      {"esc before the attach answered", false, false},
      {"screen dropped before the attach answered", false, true},
      {"esc after the attach, before its message", true, false},
  };
  for (const auto& c : cases) {
    fake::ScriptedDaemon daemon("[STREAM]\nline {\"type\":\"attached\"}\nhang\n");
    auto screen = std::make_shared<StreamScreen>(clientFor(daemon.SocketPath()), sampleEntry());
    // The id is read first, since the screen may be dropped before the answer is checked.
    const unsigned id = screen->id();
    const Cmd attach = screen->Init();
    Msg answer;
    if (c.runBeforeEsc) answer = runTask(attach);
    screen->Update(KeyMsg{"esc"});
    if (c.dropScreen) screen.reset();
    // In the first two cases the attach runs only after Esc.
    if (!c.runBeforeEsc) answer = runTask(attach);
    // In every order the daemon must see the stream closed.
    EXPECT_TRUE(daemon.daemon().WaitForLog("peer closed: STREAM 4242 7", 5s)) << c.name;
    // The late answer goes nowhere: a new stream screen ignores it.
    auto newer = std::make_shared<StreamScreen>(clientFor(daemon.SocketPath()), sampleEntry());
    EXPECT_FALSE(newer->Update(answer)) << c.name;
    EXPECT_TRUE(newer->lines().empty());
    const auto* attached = std::any_cast<streamAttachedMsg>(&answer);
    ASSERT_NE(attached, nullptr) << c.name;
    // The late message still carries the first screen's id, and that is how a newer screen tells
    // the message is not its own.
    EXPECT_EQ(attached->screen, id);
  }
}

TEST(StreamAttach, AttachFailureIsShown) {
  auto screen = std::make_shared<StreamScreen>(clientFor("/nonexistent-dorv-dir/ravir.sock"), sampleEntry());
  screen->Resize(100, 30);
  // A failed attach returns no command.
  EXPECT_FALSE(screen->Update(runTask(screen->Init())));
  const auto lines = plainLines(screen->View());
  ASSERT_EQ(lines.size(), 30u);
  // The error is the third line of the view, marked with "[!]" and naming the socket.
  EXPECT_TRUE(lines[2].starts_with("[!] can't reach ravir at /nonexistent-dorv-dir/ravir.sock (")) << lines[2];
}

}  // namespace
}  // namespace dorv::ui
