// The decoded PING reply against the fake daemon: the daemon's reach, and the same failures as Ping.
#include "tui/client/ping_reply.h"

#include <gtest/gtest.h>

#include "tests/tui/client/client_fixture.h"

namespace dorv::client {
namespace {

using fake::ScriptedDaemon;
using testing::clientFor;
using testing::reachText;

// An empty OnlyUser prints as "ok user=", which is the full-reach case.
std::string outcome(const std::expected<PingReply, DorvError>& r) {
  if (!r) return "error: " + r.error().Error();
  return "ok user=" + r->OnlyUser;
}

// Prints Ping's void result in the same form as outcome. Ping has no user to report, so its
// success always reads "ok user=".
std::string pingOutcome(const std::expected<void, DorvError>& r) {
  return r ? "ok user=" : "error: " + r.error().Error();
}

TEST(PingReply, TheDaemonsReachAndEveryFailureAsPingHasIt) {
  struct Case {
    const char* name;
    std::string steps;
    std::string want;
  } cases[] = {
      {"full reach", "line {\"type\":\"pong\"}", "ok user="},
      {"one user", "line {\"type\":\"pong\",\"only_user\":\"alice\"}", "ok user=alice"},
      {"key in another case", "line {\"type\":\"pong\",\"Only_User\":\"bob\"}", "ok user=bob"},
      {"null reads as absent", "line {\"type\":\"pong\",\"only_user\":null}", "ok user="},
      {"last duplicate wins", "line {\"type\":\"pong\",\"only_user\":\"a\",\"only_user\":\"b\"}", "ok user=b"},
      {"without a line feed", "raw {\"type\":\"pong\",\"only_user\":\"carol\"}", "ok user=carol"},
      {"not a pong", "line {\"type\":\"PONG\",\"only_user\":\"x\"}", "error: unexpected response to PING: \"PONG\""},
      {"closed", "close", "error: connection closed unexpectedly"},
  };
  for (const Case& c : cases) {
    // The daemon is scripted to answer a PING request with the row's steps; each row gets a fresh
    // daemon.
    ScriptedDaemon d("[PING]\n" + c.steps + "\n");
    Client client = clientFor(d);
    EXPECT_EQ(outcome(ReadPingReply(client)), c.want) << c.name;
    // Ping is compared only where its text can equal outcome's, that is on errors and on the
    // no-user pong. For the "alice" row it would print "ok user=" and differ.
    if (c.want.rfind("error: ", 0) == 0 || c.want == "ok user=") {
      EXPECT_EQ(pingOutcome(client.Ping()), c.want) << c.name;
    }
    // Waits for the first recorded connection before reading it; that record must hold exactly one
    // PING line.
    ASSERT_TRUE(d.daemon().WaitForConnections(1, std::chrono::seconds(5)));
    EXPECT_EQ(d.Connections().at(0).received, "PING\n") << c.name;
  }
}

TEST(PingReply, AUserThatIsNoTextIsAMalformedReply) {
  // Every JSON kind other than a string: a number, a boolean, an array and an object.
  for (const char* value : {"42", "true", "[\"alice\"]", "{}"}) {
    ScriptedDaemon d(std::string("[PING]\nline {\"type\":\"pong\",\"only_user\":") + value + "}\n");
    auto r = ReadPingReply(clientFor(d));
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().Error(), "malformed response from daemon: value of \"only_user\" is not a string") << value;
    // A pong whose reach cannot be read is no pong to Ping either.
    auto ping = clientFor(d).Ping();
    ASSERT_FALSE(ping) << value;
    // Ping fails with the same DorvError as ReadPingReply, not just the same text.
    EXPECT_EQ(ping.error(), r.error()) << value;
  }
}

TEST(PingReply, NoDaemonGivesTheUnreachableText) {
  Client c;
  c.SocketPath = "/nonexistent/dorv-ping.sock";
  auto r = ReadPingReply(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(),
            reachText(c.SocketPath, "dial unix " + c.SocketPath + ": connect: no such file or directory"));
  // Both calls fail to connect, and both give equal errors.
  EXPECT_EQ(r.error(), c.Ping().error());
}

}  // namespace
}  // namespace dorv::client
