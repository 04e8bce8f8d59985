// STREAM through the real ravir program, spoken to over a raw socket: ravir killed or stopped mid-stream.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ravir_daemon.h"
#include "tests/support/stream_replies.h"
#include "tests/support/stream_writer.h"
#include "tests/support/temp_dir.h"

namespace ravir::testing {
namespace {

using namespace test_support;

using namespace std::chrono_literals;

const char* const kEngines[] = {"proc", "bpf"};

// A spinning writer whose watched fd the real daemon streams, attached before each test body; on
// each engine (ravir started with --engine=bpf fails to start where BPF cannot load).
class StreamDaemon : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!daemon.ready() && std::string(GetParam()) == "bpf") GTEST_SKIP() << "no BPF engine here";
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

  TempDir dir;
  Daemon daemon{dir.File("ravir.sock"), {std::string("--engine=") + GetParam()}};
  Writer writer;
  int conn = -1;
  ReplyReader reader{-1};
};

TEST_P(StreamDaemon, KilledDaemonLeavesTheWriterRunning) {
  ASSERT_TRUE(reader.NextNotDropped().has_value());

  daemon.Kill(SIGKILL);
  EXPECT_TRUE(PollUntil([&] { return writer.Untraced(); }, 5s));
  long now = writer.Count();
  EXPECT_TRUE(PollUntil([&] { return writer.Count() > now; }, 5s)) << "the writer stopped";
  EXPECT_TRUE(writer.Alive());
  close(conn);
}

TEST_P(StreamDaemon, StoppedDaemonDetachesAndSaysWhy) {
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
  EXPECT_TRUE(PollUntil([&] { return writer.Count() > now; }, 5s)) << "the writer stopped";
  close(conn);
}

TEST_P(StreamDaemon, StopsPromptlyWhenTheMainThreadHasExited) {
  writer.Do("leader");
  ASSERT_TRUE(PollUntil([&] { return writer.State() == 'Z'; }, 5s));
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
  EXPECT_TRUE(PollUntil([&] { return writer.Count() > now; }, 5s)) << "the writer stopped";
  close(conn);
}

// socat and `nc -N` shut their sending side after the request: that is not a client gone. Once
// it closes the other way too, nothing of the stream stays: no tracer, no hook link of ravir's.
TEST_P(StreamDaemon, ClientThatShutsItsSendingSideStillGetsTheWrites) {
  Writer quiet;
  int half = daemon.Connect();
  ASSERT_GE(half, 0);
  std::string request = "STREAM " + std::to_string(quiet.pid()) + " " +
                        std::to_string(quiet.watched()) + "\n";
  ASSERT_EQ(write(half, request.data(), request.size()), ssize_t(request.size()));
  ASSERT_EQ(shutdown(half, SHUT_WR), 0);
  ReplyReader half_reader(half);
  auto r = half_reader.Next();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->type, "attached") << r->raw;
  // The spinning writer's stream shares the kernel's ring with this one: on a loaded machine the
  // reader may fall behind and a write be dropped (and counted), which is the stream at work too.
  // Another write then comes through.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<long> answer = quiet.Do("w 6 7");
    ASSERT_EQ(answer.size(), 2u);
    r = half_reader.NextNotDropped(3s);
    if (r.has_value() || half_reader.dropped() == 0) break;
  }
  ASSERT_TRUE(r.has_value()) << "the stream ended after the half-close; writes dropped: " << half_reader.dropped();
  EXPECT_EQ(r->type, "write") << r->raw;
  EXPECT_EQ(r->data, Pattern(6, 7));

  close(half);
  close(conn);
  EXPECT_TRUE(PollUntil([&] { return quiet.Untraced() && writer.Untraced(); }, 5s));
  EXPECT_TRUE(PollUntil([&] { return RawTracepointLinks(daemon.pid()) == 0; }, 5s))
      << "a hook link of ravir's outlived its streams";
  EXPECT_TRUE(quiet.Alive());
}

// ravir holds the streamed file itself (pinned) while the stream is open: a SCAN must not list
// ravir as one more holder.
TEST_P(StreamDaemon, ScanDuringAStreamDoesNotListRavir) {
  int scan = daemon.Connect();
  ASSERT_GE(scan, 0);
  ASSERT_EQ(write(scan, "SCAN 0 0\n", 9), 9);
  ReplyReader replies(scan);
  const std::string ravir = "\"pid\":" + std::to_string(daemon.pid()) + ",";
  const std::string holder = "\"pid\":" + std::to_string(writer.pid()) + ",";
  bool holder_listed = false;
  std::optional<Reply> r;
  while ((r = replies.Next()) && r->type == "entry") {
    EXPECT_EQ(r->raw.find(ravir), std::string::npos) << r->raw;
    holder_listed = holder_listed || r->raw.find(holder) != std::string::npos;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, "end") << r->raw;
  EXPECT_TRUE(holder_listed);
  close(scan);
}

INSTANTIATE_TEST_SUITE_P(Engines, StreamDaemon, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace ravir::testing
