// The table screen's scans against a scripted daemon on a real socket: the request and both outcomes.
#include <gtest/gtest.h>

#include <future>

#include "tests/support/fake_daemon/fake_daemon.h"
#include "tests/tui/ui/screen_helpers.h"

namespace dorv::ui {
namespace {

using namespace std::chrono_literals;

// The message of the first task in a command, run here as the loop's worker would.
Msg firstTaskMessage(const Cmd& cmd) {
  // Only one level of a batch is searched. The task's function runs here on the calling thread,
  // and an empty message is returned when there is no task.
  if (cmd.kind() == Cmd::Kind::Task) return cmd.fn()();
  for (const Cmd& c : cmd.children()) {
    if (c.kind() == Cmd::Kind::Task) return c.fn()();
  }
  return {};
}

// The client talks to the fake daemon's socket with a 5-second timeout. The two numbers given to
// NewTableScreen reappear in every scan request, as the request line in the first test shows. At
// 200 columns the status stays on one line.
std::shared_ptr<TableScreen> screenFor(const fake::ScriptedDaemon& d) {
  auto client = std::make_shared<client::Client>();
  client->SocketPath = d.SocketPath();
  client->Timeout = 5s;
  auto s = std::dynamic_pointer_cast<TableScreen>(NewTableScreen(client, 1048576, 1234, 30s));
  s->Resize(200, 30);
  return s;
}

// 2097152 bytes is 2 MiB, shown as "2.0M". Each answer is fed back before the next trigger, so r,
// a tick and a result each start a scan instead of waiting behind a running one. The four
// connections are the first scan and those three.
TEST(TableScreenScan, EveryScanAsksWithTheSameBoundsAndFillsTheTable) {
  fake::ScriptedDaemon d(
      "[SCAN]\n"
      "line {\"type\":\"entry\",\"pid\":4242,\"fd\":7,\"mode\":\"w\",\"size\":2097152,\"user\":\"www\","
      "\"comm\":\"nginx\",\"path\":\"/var/log/app.log\"}\n"
      "line {\"type\":\"end\",\"total_bytes\":2097152}\n");
  // The test relies on the script answering every scan request with the same entry and end lines.
  auto s = screenFor(d);
  Msg result = firstTaskMessage(s->Init());
  ASSERT_NE(std::any_cast<scanResultMsg>(&result), nullptr);
  s->Update(result);
  ASSERT_EQ(testing::rowPids(*s), (std::vector<int64_t>{4242}));
  EXPECT_EQ(testing::statusLine(*s).find(" Hidden files: 1 (showing 1)   Reclaimable space invisible to "
                                         "du/df's directory walk: 2.0M"),
            0u);
  s->Update(firstTaskMessage(testing::press(*s, "r")));
  s->Update(firstTaskMessage(s->Update(tickMsg{0})));
  s->Update(firstTaskMessage(s->Update(resultMsg{true})));
  ASSERT_TRUE(d.daemon().WaitForConnections(4, 5s));
  for (const auto& c : d.Connections()) EXPECT_EQ(c.requestLine, "SCAN 1048576 1234\n");
}

// The test relies on the script answering the first scan with one entry and the next with an
// error. The error must reach the status as the client's own text while the earlier row stays.
TEST(TableScreenScan, AFailedScanShowsTheClientsTextAndKeepsTheList) {
  fake::ScriptedDaemon d(
      "[SCAN 1]\n"
      "line {\"type\":\"entry\",\"pid\":1,\"fd\":3,\"mode\":\"w\",\"size\":10,\"path\":\"/a\"}\n"
      "line {\"type\":\"end\",\"total_bytes\":10}\n"
      "[SCAN]\n"
      "line {\"type\":\"error\",\"message\":\"no such process\"}\n");
  auto s = screenFor(d);
  s->Update(firstTaskMessage(s->Init()));
  Msg failed = firstTaskMessage(testing::press(*s, "r"));
  // The pointer form of any_cast yields null instead of throwing when the message is not a scan
  // error.
  const auto* err = std::any_cast<scanErrMsg>(&failed);
  ASSERT_NE(err, nullptr);
  s->Update(failed);
  EXPECT_EQ(testing::statusLine(*s), " [!] " + err->err.Error());
  EXPECT_NE(err->err.Error().find("no such process"), std::string::npos);
  EXPECT_EQ(testing::rowPids(*s), (std::vector<int64_t>{1}));
}

// Every task in a command, started on a thread of its own as the loop's workers would.
void startTasks(const Cmd& cmd, std::vector<std::future<Msg>>& running) {
  if (cmd.kind() == Cmd::Kind::Task) running.push_back(std::async(std::launch::async, cmd.fn()));
  for (const Cmd& c : cmd.children()) startTasks(c, running);
}

// Counts the daemon's log lines that start with "request: SCAN". Each one is a scan that reached
// the daemon.
size_t scanRequests(fake::ScriptedDaemon& d) {
  size_t n = 0;
  for (const std::string& line : d.daemon().Log()) {
    if (line.rfind("request: SCAN", 0) == 0) ++n;
  }
  return n;
}

// The first scan's answer is held back 1500 ms. During that time five rounds of r, ticks and
// results must not reach the daemon again. At most one further scan is kept waiting.
TEST(TableScreenScan, OneScanAtATimeAndOneMoreWaits) {
  fake::ScriptedDaemon d(
      "[SCAN 1]\n"
      "sleep 1500\n"
      "line {\"type\":\"end\",\"total_bytes\":0}\n"
      "[SCAN]\n"
      "line {\"type\":\"end\",\"total_bytes\":0}\n");
  auto s = screenFor(d);
  std::vector<std::future<Msg>> running;
  startTasks(s->Init(), running);
  for (int i = 0; i < 5; ++i) {
    startTasks(testing::press(*s, "r"), running);
    startTasks(s->Update(tickMsg{0}), running);
    startTasks(s->Update(resultMsg{std::string("Freed 1.0K (PID 1, fd 3)")}), running);
  }
  ASSERT_FALSE(running.empty());
  for (auto& r : running) r.wait();
  // Init's task was started first, so the front future holds the first scan's answer.
  Msg first = running.front().get();
  EXPECT_EQ(scanRequests(d), 1u) << "scans started while the first one ran";

  // The first answer starts the one that waited, and only that one.
  std::vector<std::future<Msg>> next;
  // Handing that answer back must release exactly one task, the waiting scan, which makes the
  // second request.
  startTasks(s->Update(first), next);
  ASSERT_EQ(next.size(), 1u);
  s->Update(next.front().get());
  EXPECT_EQ(scanRequests(d), 2u);
}

}  // namespace
}  // namespace dorv::ui
