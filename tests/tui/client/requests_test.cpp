// The one-shot requests against the fake daemon: request bytes, replies, and every failure text.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/tui/client/client_fixture.h"
#include "tui/client/errors.h"
#include "tui/client/requests.h"
#include "tui/client/sys_ops.h"

namespace dorv::client {
namespace {

using namespace std::chrono_literals;
using fake::ScriptedDaemon;
using testing::clientFor;
using testing::reachText;

// The outcome of one request as text: "ok", "ok <value>" or "error: <text>".
template <typename T>
std::string outcome(const std::expected<T, DorvError>& r) {
  // Formats a void result as "ok", a ScanResult as its total followed by pid/fd pairs, and any
  // other result, such as Truncate's freed count, through std::to_string.
  if (!r) return "error: " + r.error().Error();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, ScanResult>) {
    std::string s = "ok total=" + std::to_string(r->total);
    for (const auto& e : r->entries) s += " " + std::to_string(e.PID) + "/" + std::to_string(e.FD);
    return s;
  } else {
    return "ok " + std::to_string(*r);
  }
}

enum class Op { Ping, Scan, Truncate, Hup, Kill };

// Each Op sends fixed arguments, and requestOf gives the bytes the daemon must receive for them.
// The negative -7 and -3 show that the numbers travel unchanged.
std::string run(const Client& c, Op op) {
  switch (op) {
    case Op::Ping: return outcome(c.Ping());
    case Op::Scan: return outcome(c.Scan(1024, -7));
    case Op::Truncate: return outcome(c.Truncate(4242, 7));
    case Op::Hup: return outcome(c.Hup(4242));
    case Op::Kill: return outcome(c.Kill(-3));
  }
  return "";
}

// Must stay in step with run: same Op, same arguments.
const char* requestOf(Op op) {
  switch (op) {
    case Op::Ping: return "PING\n";
    case Op::Scan: return "SCAN 1024 -7\n";
    case Op::Truncate: return "TRUNCATE 4242 7\n";
    case Op::Hup: return "HUP 4242\n";
    case Op::Kill: return "KILL -3\n";
  }
  return "";
}

// One row: the request, the daemon's steps in reply, and the expected outcome text.
struct ReplyCase {
  const char* name;
  Op op;
  std::string script;  // the steps answering the request
  std::string want;
};

// Every reply the daemon may give and what each request makes of it; the request bytes are
// checked on every row: exactly one line, nothing after it.
TEST(Requests, RepliesAndFailures) {
  const std::string entry1 = R"({"type":"entry","pid":10,"fd":3,"path":"/a"})";
  const std::string entry2 = R"({"type":"entry","pid":11,"fd":4,"path":"/b"})";
  // A want ending in "..." is compared as a prefix. In the Scan rows, a line that is not JSON or
  // has a bad envelope reads as "closed unexpectedly during SCAN", while a bad entry field gives
  // the "malformed entry" text. Truncate accepts any type except error, and prints "ok 0" when
  // freed is absent.
  const ReplyCase cases[] = {
      {"pong", Op::Ping, "line {\"type\":\"pong\"}", "ok"},
      {"pong ended by CR LF and more", Op::Ping, "raw {\"type\":\"pong\"}\\r\\n\\r\\n", "ok"},
      {"last line without line feed", Op::Ping, "raw {\"type\":\"pong\"}", "ok"},
      {"PING answered in upper case", Op::Ping, "line {\"type\":\"PONG\"}", "error: unexpected response to PING: \"PONG\""},
      {"PING answered with an error line", Op::Ping, "line {\"type\":\"error\",\"message\":\"x\"}",
       "error: unexpected response to PING: \"error\""},
      {"PING type quoted with escapes", Op::Ping, "line {\"type\":\"a\\\"b\\n\"}",
       "error: unexpected response to PING: \"a\\\"b\\n\""},
      {"PING closed without reply", Op::Ping, "close", "error: connection closed unexpectedly"},
      {"PING empty line", Op::Ping, "line ", "error: malformed response from daemon: empty line, want a JSON object"},
      {"PING bad envelope", Op::Ping, "line {\"type\":\"pong\",\"ok\":\"yes\"}",
       "error: malformed response from daemon: value of \"ok\" is a string, want a boolean"},

      {"scan with entries", Op::Scan, "line " + entry1 + "\nline " + entry2 + "\nline {\"type\":\"end\",\"total_bytes\":99}",
       "ok total=99 10/3 11/4"},
      {"scan ending at once", Op::Scan, "line {\"type\":\"end\",\"total_bytes\":5}", "ok total=5"},
      {"scan stops reading at end", Op::Scan, "line {\"type\":\"end\"}\nline not json", "ok total=0"},
      {"entry with unknown keys", Op::Scan, "line {\"type\":\"entry\",\"pid\":1,\"new\":[1]}\nline {\"type\":\"end\"}",
       "ok total=0 1/0"},
      {"scan closed before end", Op::Scan, "line " + entry1, "error: connection closed unexpectedly during SCAN"},
      {"scan line not JSON", Op::Scan, "line " + entry1 + "\nline nope", "error: connection closed unexpectedly during SCAN"},
      {"scan envelope malformed", Op::Scan, "line {\"type\":\"entry\",\"ok\":3}",
       "error: connection closed unexpectedly during SCAN"},
      {"entry pid as a string", Op::Scan, "line {\"type\":\"entry\",\"pid\":\"10\"}",
       "error: malformed entry from daemon: value of \"pid\" is a string, want an integer"},
      {"entry negative inode", Op::Scan, "line {\"type\":\"entry\",\"inode\":-1}",
       "error: malformed entry from daemon: value -1 of \"inode\" is negative, want an unsigned integer"},
      {"scan error after entries", Op::Scan, "line " + entry1 + "\nline {\"type\":\"error\",\"message\":\"no such process\"}",
       "error: no such process"},
      {"scan unexpected type", Op::Scan, "line {\"type\":\"pong\"}", "error: unexpected response type during SCAN: \"pong\""},
      {"scan type compared exactly", Op::Scan, "line {\"type\":\"End\"}", "error: unexpected response type during SCAN: \"End\""},

      {"truncate freed", Op::Truncate, "line {\"type\":\"ok\",\"ok\":true,\"freed\":4096}", "ok 4096"},
      {"truncate any type but error succeeds", Op::Truncate, "line {\"type\":\"pong\"}", "ok 0"},
      {"truncate error line", Op::Truncate, "line {\"type\":\"error\",\"message\":\"file is mapped\"}",
       "error: file is mapped"},
      {"truncate error without message", Op::Truncate, "line {\"type\":\"error\"}", "error: "},
      {"truncate closed", Op::Truncate, "close", "error: connection closed unexpectedly"},
      {"truncate malformed", Op::Truncate, "line {\"freed\":\"1\"}",
       "error: malformed response from daemon: value of \"freed\" is a string, want an integer"},
      {"hup ok", Op::Hup, "line {\"type\":\"ok\",\"ok\":true}", "ok"},
      {"hup error text unchanged", Op::Hup, "line {\"type\":\"error\",\"message\":\"  spaced: 100%s \"}",
       "error:   spaced: 100%s "},
      {"hup closed", Op::Hup, "close", "error: connection closed unexpectedly"},
      {"kill ok", Op::Kill, "line {}", "ok"},
      {"kill error", Op::Kill, "line {\"type\":\"error\",\"message\":\"not permitted\"}", "error: not permitted"},
      {"kill malformed", Op::Kill, "line [", "error: malformed response from daemon: ..."},
  };
  // One daemon serves every row. SetScript replaces its steps, and "[*]" makes the section answer
  // any request.
  ScriptedDaemon d("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.SetScript("[*]\n" + c.script + "\n");
    // The count taken before the call lets the wait below target this row's own connection, and
    // back() then refers to its record.
    size_t before = d.Connections().size();
    std::string got = run(clientFor(d), c.op);
    // For "kill malformed" only the prefix is fixed; the rest of the text comes from the parser.
    if (c.want.ends_with("...")) {
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    ASSERT_TRUE(d.daemon().WaitForConnections(before + 1, 5s));
    EXPECT_EQ(d.Connections().back().received, requestOf(c.op));
  }
}

// The identity an entry carried goes back as extra words, exactly when it is complete for the
// request; otherwise the plain lines. A file id that cannot be one word of a line is never sent.
TEST(Requests, IdentityWords) {
  struct Case {
    const char* name;
    Op op;
    std::string fileId;
    uint64_t startTime;
    std::optional<std::string> request;  // none: nothing reaches the daemon
  };
  // Exactly 64 bytes, the longest file id that is still sent. The row with one byte more is
  // refused.
  const std::string id64(64, 'a');
  const std::vector<Case> cases = {
      {"truncate with both", Op::Truncate, "8:1:131074:1700000000.5", 123456, "TRUNCATE 4242 7 8:1:131074:1700000000.5 123456\n"},
      {"truncate, no start time", Op::Truncate, "8:1:2:3", 0, "TRUNCATE 4242 7\n"},
      {"truncate, no file id", Op::Truncate, "", 99, "TRUNCATE 4242 7\n"},
      {"truncate, none", Op::Truncate, "", 0, "TRUNCATE 4242 7\n"},
      {"truncate, 64 bytes travel", Op::Truncate, id64, 1, "TRUNCATE 4242 7 " + id64 + " 1\n"},
      {"hup with start time", Op::Hup, "", 77, "HUP 4242 77\n"},
      {"hup, none", Op::Hup, "f", 0, "HUP 4242\n"},
      {"kill with start time", Op::Kill, "f", 18446744073709551615ull, "KILL 4242 18446744073709551615\n"},
      {"kill, none", Op::Kill, "", 0, "KILL 4242\n"},
      {"file id with a blank", Op::Truncate, "8:1 2", 1, std::nullopt},
      {"file id with a line feed", Op::Truncate, "8:1\nKILL 1", 1, std::nullopt},
      {"file id longer than 64 bytes", Op::Truncate, id64 + "a", 1, std::nullopt},
      {"file id not ASCII", Op::Truncate, "8:1:\xc3\xa9", 1, std::nullopt},
      {"file id with a control", Op::Truncate, "8:1\x7f", 1, std::nullopt},
  };
  // The rules these rows show: TRUNCATE adds both words only when the file id is non-empty and the
  // start time is non-zero. HUP and KILL add the start time alone, ignore the file id, and add
  // nothing when it is 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Identity id{c.fileId, c.startTime};
    ScriptedDaemon d("[*]\nline {\"type\":\"ok\",\"ok\":true,\"freed\":5}\n");
    const Client client = clientFor(d);
    std::string got;
    switch (c.op) {
      case Op::Truncate: got = outcome(client.Truncate(4242, 7, id)); break;
      case Op::Hup: got = outcome(client.Hup(4242, id)); break;
      case Op::Kill: got = outcome(client.Kill(4242, id)); break;
      default: break;
    }
    // An unsendable file id fails before any connection is made, so the daemon records none.
    if (!c.request) {
      EXPECT_EQ(got, std::string("error: ") + kUnsendableFileId);
      EXPECT_TRUE(d.Connections().empty());
      continue;
    }
    ASSERT_TRUE(d.daemon().WaitForConnections(1, 5s));
    const auto records = d.Connections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].received, *c.request);
    // The scripted reply frees 5, which only Truncate reports; Hup and Kill just give "ok".
    EXPECT_EQ(got, c.op == Op::Truncate ? "ok 5" : "ok");
  }
}

TEST(Requests, ScanKeepsEntriesWhole) {
  ScriptedDaemon d(
      "[SCAN]\n"
      R"j(line {"type":"entry","pid":4242,"fd":7,"mode":"rw","size":10,"uid":0,"user":"root","comm":"c",)j"
      R"j("cmdline":"c -x","path":"/var/log/app.log (x)","inode":5,"dev_major":8,"dev_minor":1,"mtime":1})j"
      "\nline {\"type\":\"end\",\"total_bytes\":8192}\n");
  auto r = clientFor(d).Scan(0, 0);
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->entries.size(), 1u);
  // The path keeps its blank and parentheses, and every field arrives as sent, with the identity
  // fields at their absent values.
  EXPECT_EQ(r->entries[0], (HiddenEntry{4242, 7, "rw", 10, 0, "root", "c", "c -x", "/var/log/app.log (x)", 5, 8, 1, 1, {}, 0, {}, -1}));
  EXPECT_EQ(r->total, 8192);
  ASSERT_TRUE(d.daemon().WaitForConnections(1, 5s));
  EXPECT_EQ(d.Connections().back().received, "SCAN 0 0\n");
}

TEST(Requests, ASilentDaemonFailsAtTheDeadline) {
  const std::pair<Op, const char*> cases[] = {
      {Op::Ping, "connection closed unexpectedly"},
      {Op::Hup, "connection closed unexpectedly"},
      {Op::Scan, "connection closed unexpectedly during SCAN"},
  };
  // "hang" never answers, so each request runs into the 300ms timeout; one daemon serves all three
  // ops.
  ScriptedDaemon d("[*]\nhang\n");
  for (auto [op, want] : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(clientFor(d, 300ms), op), std::string("error: ") + want);
    auto took = std::chrono::steady_clock::now() - start;
    // Allows 10ms of clock slack below the timeout, and up to 3s above it.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(Requests, APartLineAtTheDeadlineIsStillDecoded) {
  // A pong sent without a line feed, followed by silence, is still decoded when the deadline ends
  // the read.
  ScriptedDaemon d("[PING]\nraw {\"type\":\"pong\"}\nhang\n");
  EXPECT_EQ(run(clientFor(d, 300ms), Op::Ping), "ok");
}

TEST(Requests, LongLinesAndLongScansAreBounded) {
  // One byte over kMaxLineBytes.
  std::string huge(kMaxLineBytes + 1, 'x');
  // The PING section answers with a line that is too long, and the SCAN section with an entry
  // whose path makes its line too long.
  ScriptedDaemon d("[PING]\nline " + huge + "\n[SCAN]\nline {\"type\":\"entry\",\"path\":\"" + huge + "\"}\n");
  EXPECT_EQ(run(clientFor(d), Op::Ping), std::string("error: ") + kLineTooLong);
  EXPECT_EQ(run(clientFor(d), Op::Scan), std::string("error: ") + kLineTooLongDuringScan);

  // "repeat 4" sends four entry lines before the end line.
  d.SetScript("[SCAN]\nrepeat 4 {\"type\":\"entry\"}\nline {\"type\":\"end\"}\n");
  // The fourth argument caps the number of entries. A cap of 4 accepts four entries, while a cap
  // of 3 fails with kTooManyEntries.
  EXPECT_EQ(outcome(scanRequest(clientFor(d), 0, 0, 4)), "ok total=0 0/0 0/0 0/0 0/0");
  EXPECT_EQ(outcome(scanRequest(clientFor(d), 0, 0, 3)), std::string("error: ") + kTooManyEntries);
}

TEST(Requests, UnreachableSocket) {
  ScriptedDaemon d("");
  const std::string dir = d.Dir();

  // A socket file nobody listens on.
  const std::string dead = dir + "/dead.sock";
  // The socket is bound and then closed without listening, which leaves a file that refuses
  // connections.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  dead.copy(addr.sun_path, dead.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  const std::string missing = dir + "/missing.sock";
  // 5 + 120 + 5 = 130 bytes, more than sun_path holds, so the expected error is invalid argument.
  const std::string tooLong = "/tmp/" + std::string(120, 'l') + ".sock";
  const std::pair<std::string, std::string> cases[] = {
      {missing, "dial unix " + missing + ": connect: no such file or directory"},
      {dead, "dial unix " + dead + ": connect: connection refused"},
      {tooLong, "dial unix " + tooLong + ": connect: invalid argument"},
      {dir, "dial unix " + dir + ": connect: connection refused"},
  };
  for (const auto& [path, why] : cases) {
    // Aggregate order: socket path, then timeout.
    Client c{path, 1s};
    EXPECT_EQ(run(c, Op::Ping), "error: " + reachText(path, why));
    EXPECT_EQ(run(c, Op::Scan), "error: " + reachText(path, why));
    EXPECT_EQ(run(c, Op::Truncate), "error: " + reachText(path, why));
  }
  ::unlink(dead.c_str());
}

TEST(Requests, PermissionDeniedOnTheSocket) {
  // Root bypasses the socket's file mode, so a mode of 0 would not deny the connect.
  if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  ScriptedDaemon d("[PING]\nline {\"type\":\"pong\"}\n");
  // With mode 0 a non-root caller may not connect, and the error is permission denied.
  ASSERT_EQ(::chmod(d.SocketPath().c_str(), 0), 0);
  EXPECT_EQ(run(clientFor(d), Op::Ping),
            "error: " + reachText(d.SocketPath(), "dial unix " + d.SocketPath() + ": connect: permission denied"));
}

TEST(Requests, AFullBacklogTimesOutTheConnect) {
  ScriptedDaemon d("");
  const std::string path = d.Dir() + "/busy.sock";
  int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 keeps the queue as short as the kernel allows.
  ASSERT_EQ(::listen(l, 0), 0);
  // Fill the backlog with connections nobody accepts.
  std::vector<int> fillers;
  // Nonblocking connects queue up until the kernel refuses one; at that point the backlog is full
  // and the loop stops.
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(f);
      break;
    }
    fillers.push_back(f);
  }
  auto start = std::chrono::steady_clock::now();
  // The client's connect then waits for a slot that never frees, until the 200ms limit gives "i/o
  // timeout".
  EXPECT_EQ(run(Client{path, 200ms}, Op::Ping), "error: " + reachText(path, "dial unix " + path + ": i/o timeout"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  for (int f : fillers) ::close(f);
  ::close(l);
  ::unlink(path.c_str());
}

// Installed through the sysOps hook, it fails every send with EPIPE.
ssize_t failingSend(int, const void*, size_t, int) {
  errno = EPIPE;
  return -1;
}

// The counter persists across calls, so calls alternate: even-numbered calls fail with EINTR and
// odd-numbered ones really send.
ssize_t interruptedOnceSend(int fd, const void* buf, size_t n, int flags) {
  static int calls = 0;
  if (calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::send(fd, buf, n, flags);
}

TEST(Requests, WriteFailures) {
  ScriptedDaemon d("[*]\nline {\"type\":\"pong\"}\n");
  // sysOps() is shared process-wide state, so the original is kept and restored at the end for the
  // tests that follow.
  SysOps saved = sysOps();
  sysOps().send = failingSend;
  const std::string why = "write unix @->" + d.SocketPath() + ": write: broken pipe";
  EXPECT_EQ(run(clientFor(d), Op::Ping), "error: write failed: " + why);
  EXPECT_EQ(run(clientFor(d), Op::Scan), "error: write failed: " + why);
  EXPECT_EQ(run(clientFor(d), Op::Kill), "error: write failed: " + why);
  // A STREAM that cannot be written reports the same cause, prefixed with "could not start
  // STREAM".
  auto s = clientFor(d).OpenStream(1, 2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Error(), "could not start STREAM: " + why);
  // An interrupted write is retried, not reported.
  sysOps().send = interruptedOnceSend;
  // The EINTR is retried, the second call sends, and the ping succeeds.
  EXPECT_EQ(run(clientFor(d), Op::Ping), "ok");
  sysOps() = saved;
}

// A socket planted by another user is refused before anything is written to it.
TEST(Requests, RefusesADaemonOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  ScriptedDaemon d("");
  // Opens the directory to everyone so the child, once it is uid 65534, can create its socket
  // there.
  ASSERT_EQ(::chmod(d.Dir().c_str(), 0777), 0);
  const std::string path = d.Dir() + "/planted.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child drops to uid and gid 65534, binds and listens, opens the socket's mode, signals
  // through the pipe, and then waits to be killed.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 8) != 0) _exit(1);
    ::chmod(path.c_str(), 0777);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();  // until the parent's SIGKILL
  }
  ::close(ready[1]);
  char b;
  // Blocks until the child's byte arrives, so the socket is listening before the client tries it.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  std::string got = run(Client{path, 1s}, Op::Ping);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::unlink(path.c_str());
  // The failure names the owner's uid. The client checks the owner before writing, so no request
  // reaches the planted socket.
  EXPECT_EQ(got, "error: " + reachText(path, "dial unix " + path +
                                                 ": socket belongs to a process of uid 65534, not root or uid 0"));
}

// The real 5-second timeout, once per kind of failure text.
TEST(ClientDeadline, PingFailsAfterFiveSeconds) {
  // clientFor's default timeout of 5 seconds applies here; the 4900ms bound allows 100ms of slack.
  ScriptedDaemon d("[*]\nhang\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(clientFor(d), Op::Ping), "error: connection closed unexpectedly");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

TEST(ClientDeadline, ScanFailsAfterFiveSeconds) {
  // One entry line arrives first, and the silence after it still ends in the SCAN-specific text.
  ScriptedDaemon d("[*]\nline {\"type\":\"entry\"}\nhang\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(clientFor(d), Op::Scan), "error: connection closed unexpectedly during SCAN");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

}  // namespace
}  // namespace dorv::client
