// Tests of the fake daemon itself: the script's steps and its per-verb reply order.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/fake_daemon/fake_daemon.h"
#include "tests/support/fake_daemon/script.h"

namespace dorv::fake {
namespace {

// Sends request and returns every byte the daemon sends back until it closes.
std::string roundTrip(const std::string& path, const std::string& request) {
  // Reads until the daemon closes, which comes after a block's last step or at once when no block
  // takes the request.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(FakeDaemonScript, StepsAndEscapes) {
  Script s = ParseScript(
      "# comment\n"
      "[PING]\n"
      "raw a\\r\\n\\x41\\x4\\\\\n"
      "repeat 2 x\n"
      "sleep 5\n"
      "bogus\n"
      "[SCAN 2]\n"
      "close\n");
  ASSERT_EQ(s.blocks.size(), 2u);
  const auto& ping = s.blocks.at("PING");
  ASSERT_EQ(ping.size(), 3u);
  // The full two-digit escape is decoded, while \x4 followed by a backslash has only one hex digit
  // and is kept as written.
  EXPECT_EQ(ping[0].text, "a\r\nA\\x4\\");
  EXPECT_EQ(ping[1].count, 2);
  EXPECT_EQ(ping[2].count, 5);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0], "line 6: unknown step");
  EXPECT_EQ(s.For("SCAN", 1), nullptr);
  EXPECT_NE(s.For("SCAN", 2), nullptr);
}

// The first SCAN takes [SCAN 1] and the second falls to [SCAN], whatever their order in the text;
// HUP has no block and takes [*].
TEST(FakeDaemon, RepliesPerVerbInOrderAndRereadsTheScript) {
  ScriptedDaemon d(
      "[SCAN]\nline second-or-later\n"
      "[SCAN 1]\nline first\n"
      "[*]\nline other\n");
  EXPECT_EQ(roundTrip(d.SocketPath(), "SCAN 0 0\n"), "first\n");
  EXPECT_EQ(roundTrip(d.SocketPath(), "SCAN 0 0\n"), "second-or-later\n");
  EXPECT_EQ(roundTrip(d.SocketPath(), "HUP 1\n"), "other\n");
  d.SetScript("[HUP]\nrepeat 3 h\n");
  // The new script is read by the next connection; PING has no block in it, so the daemon closes
  // without a reply.
  EXPECT_EQ(roundTrip(d.SocketPath(), "HUP 1\n"), "h\nh\nh\n");
  EXPECT_EQ(roundTrip(d.SocketPath(), "PING\n"), "");
  ASSERT_TRUE(d.daemon().WaitForConnections(5, std::chrono::seconds(5)));
  auto conns = d.Connections();
  EXPECT_EQ(conns[0].requestLine, "SCAN 0 0\n");
  auto log = d.daemon().Log();
  // There is one request line per connection and none for a peer's close, so five in all; the
  // third is HUP, with its line feed stripped.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[2], "request: HUP 1");
}

TEST(FakeDaemon, HangLogsThePeersClose) {
  ScriptedDaemon d("[STREAM]\nline {\"type\":\"attached\"}\nhang\n");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  d.SocketPath().copy(addr.sun_path, d.SocketPath().size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "STREAM 1 2\n", 11), 11);
  char buf[64];
  // The line is flushed before hang starts, so this read returns before the client closes.
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  ASSERT_TRUE(d.daemon().WaitForConnections(1, std::chrono::seconds(5)));
  EXPECT_TRUE(d.Connections()[0].peerClosed);
  EXPECT_EQ(d.daemon().Log().back(), "peer closed: STREAM 1 2");
}

TEST(FakeDaemon, StopWakesAHangingConnection) {
  auto d = std::make_unique<ScriptedDaemon>("[STREAM]\nhang\n");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  d->SocketPath().copy(addr.sun_path, d->SocketPath().size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "STREAM 1 2\n", 11), 11);
  // The request is logged before its block plays, so the connection is at or about to reach hang,
  // and either way it sees the stop pipe.
  ASSERT_TRUE(d->daemon().WaitForLog("request: STREAM 1 2", std::chrono::seconds(5)));
  d.reset();  // must return although the client never closes
  char buf[8];
  // 0 is end of file: Stop woke hang, and serve closed the socket although the client never
  // closed.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0) << std::strerror(errno);
  ::close(fd);
}

}  // namespace
}  // namespace dorv::fake
