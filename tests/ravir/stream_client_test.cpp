// dorv's own client against the real ravir: OpenStream, Next and Close on a traced writer.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ravir_daemon.h"
#include "tests/support/stream_replies.h"
#include "tests/support/stream_writer.h"
#include "tests/support/temp_dir.h"
#include "tui/client/client.h"

namespace ravir::testing {
namespace {

using namespace test_support;

using namespace std::chrono_literals;

class StreamClient : public ::testing::TestWithParam<const char*> {};

TEST_P(StreamClient, ClientReadsWritesAndCloseDetaches) {
  const bool bpf = std::string(GetParam()) == "bpf";
  TempDir dir;
  Daemon daemon(dir.File("ravir.sock"), {std::string("--engine=") + GetParam()});
  if (!daemon.ready() && bpf) GTEST_SKIP() << "no BPF engine here";
  ASSERT_TRUE(daemon.ready());
  Writer writer;
  dorv::client::Client client{.SocketPath = daemon.socket()};
  auto session = client.OpenStream(writer.pid(), writer.watched());
  ASSERT_TRUE(session.has_value()) << session.error().Error();
  // OpenStream returns before the attach: wait until the hook is attached, or every thread is
  // traced. Each is asked to stop right after it is seized, so once all are, every later write
  // is seen.
  ASSERT_TRUE(PollUntil([&] { return bpf ? RawTracepointLinks(daemon.pid()) > 0 : writer.AllTraced(); }, 5s));
  std::this_thread::sleep_for(100ms);

  struct Case {
    std::string command;
    dorv::client::WriteEvent want;
  } cases[] = {
      {"w 1 6", {.Ret = 6, .Captured = 6, .IsWritev = false, .DataB64 = {}}},
      {"v 2 2 3", {.Ret = 5, .Captured = 5, .IsWritev = true, .DataB64 = {}}},
      {"w 3 5000", {.Ret = 5000, .Captured = 4096, .IsWritev = false, .DataB64 = {}}},
  };
  // The daemon says how it watches before any write.
  auto attached = (*session)->NextOrAttach();
  ASSERT_TRUE(attached.has_value()) << attached.error().Error();
  ASSERT_TRUE(attached->has_value()) << "the stream ended";
  EXPECT_EQ((*attached)->Kind, dorv::client::StreamEventKind::Attached);
  EXPECT_EQ((*attached)->Engine, std::string(GetParam()) == "bpf" ? "bpf" : "ptrace");
  for (Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<long> answer = writer.Do(c.command);
    ASSERT_EQ(answer.size(), 2u);
    auto ev = (*session)->Next();
    ASSERT_TRUE(ev.has_value()) << ev.error().Error();
    ASSERT_TRUE(ev->has_value()) << "the stream ended";
    c.want.TID = answer[0];
    int seed = c.command[2] - '0';
    EXPECT_EQ(Base64Decode((*ev)->DataB64), Pattern(seed, size_t(c.want.Captured)));
    c.want.DataB64 = (*ev)->DataB64;
    EXPECT_EQ(**ev, c.want);
  }
  EXPECT_FALSE((*session)->Close().has_value());
  EXPECT_TRUE(PollUntil([&] { return writer.Untraced() && RawTracepointLinks(daemon.pid()) == 0; }, 5s));
  EXPECT_TRUE(writer.Alive());
}

INSTANTIATE_TEST_SUITE_P(Engines, StreamClient, ::testing::Values("proc", "bpf"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace ravir::testing
