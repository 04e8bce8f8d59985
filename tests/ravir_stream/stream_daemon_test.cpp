// STREAM through the real ravir program, spoken to over a raw socket: ravir killed or stopped mid-stream.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

TEST_F(StreamDaemon, StopsPromptlyWhenTheMainThreadHasExited) {
  writer.Do("leader");
  ASSERT_TRUE(WaitFor([&] { return writer.State() == 'Z'; }, 5s));
  ASSERT_TRUE(reader.NextNotDropped().has_value());

  auto signalled_at = std::chrono::steady_clock::now();
  daemon.Signal(SIGTERM);
  std::optional<Reply> last;
  while (auto next = reader.NextNotDropped()) last = next;
  const bool exited = daemon.Exited(5s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - signalled_at);
  printf("ravir exited %lld ms after SIGTERM\n", (long long)took.count());
  ASSERT_TRUE(exited) << "SIGTERM did not end ravir";
  EXPECT_LT(took, 3000ms) << "aim: 1 s; generous for loaded CI machines";
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->message, "ravir is shutting down");
  long now = writer.Count();
  EXPECT_TRUE(WaitFor([&] { return writer.Count() > now; }, 5s)) << "the writer stopped";
  close(conn);
}

// socat and `nc -N` shut their sending side after the request: that is not a client gone.
TEST(StreamHalfClosed, ClientThatShutsItsSendingSideStillGetsTheWrites) {
  Daemon daemon{RAVIR_BINARY};
  ASSERT_TRUE(daemon.ready());
  Writer writer;
  int conn = daemon.Connect();
  ASSERT_GE(conn, 0);
  std::string request = "STREAM " + std::to_string(writer.pid()) + " " +
                        std::to_string(writer.watched()) + "\n";
  ASSERT_EQ(write(conn, request.data(), request.size()), ssize_t(request.size()));
  ASSERT_EQ(shutdown(conn, SHUT_WR), 0);
  ReplyReader reader(conn);
  auto r = reader.Next();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->type, "attached") << r->raw;
  std::vector<long> answer = writer.Do("w 6 7");
  ASSERT_EQ(answer.size(), 2u);
  r = reader.NextNotDropped();
  ASSERT_TRUE(r.has_value()) << "the stream ended after the half-close";
  EXPECT_EQ(r->type, "write") << r->raw;
  EXPECT_EQ(r->data, Pattern(6, 7));
  // Closing the other way too is going away: the writer is let go.
  close(conn);
  EXPECT_TRUE(WaitFor([&] { return writer.Untraced(); }, 5s));
}

}  // namespace
}  // namespace ravir::testing
