// STREAM through the real ravir program, spoken to over a raw socket: ravir killed or stopped mid-stream.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "stream_fixture.h"

namespace ravir::testing {
namespace {

using namespace std::chrono_literals;

// A spinning writer whose watched fd the real daemon streams, attached before each test body.
class StreamDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.ready());
    writer.Do("spin");
    conn = daemon.Connect();
    ASSERT_GE(conn, 0);
    std::string request = "STREAM " + std::to_string(writer.pid()) + " " +
                          std::to_string(writer.watched()) + "\n";
    ASSERT_EQ(write(conn, request.data(), request.size()), ssize_t(request.size()));
    reader = ReplyReader(conn);
    auto r = reader.Next();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->type, "attached") << r->raw;
  }

  Daemon daemon{RAVIR_BINARY};
  Writer writer;
  int conn = -1;
  ReplyReader reader{-1};
};

TEST_F(StreamDaemon, KilledDaemonLeavesTheWriterRunning) {
  ASSERT_TRUE(reader.NextNotDropped().has_value());

  daemon.Kill(SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return writer.Untraced(); }, 5s));
  long now = writer.Count();
  EXPECT_TRUE(WaitFor([&] { return writer.Count() > now; }, 5s)) << "the writer stopped";
  EXPECT_TRUE(writer.Alive());
  close(conn);
}

TEST_F(StreamDaemon, StoppedDaemonDetachesAndSaysWhy) {
  // Keep reading while it stops: a client that does not read stalls the daemon's last line.
  daemon.Signal(SIGTERM);
  std::optional<Reply> last;
  while (auto next = reader.NextNotDropped()) last = next;
  daemon.Kill(SIGTERM);
  EXPECT_TRUE(writer.Untraced());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->type, "error");
  EXPECT_EQ(last->message, "ravir is shutting down");
  long now = writer.Count();
  EXPECT_TRUE(WaitFor([&] { return writer.Count() > now; }, 5s)) << "the writer stopped";
  close(conn);
}

}  // namespace
}  // namespace ravir::testing
