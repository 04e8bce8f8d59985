// The write stream against the fake daemon: events, ends, errors, and Close racing a blocked Next.
#include <gtest/gtest.h>

#include <dirent.h>
#include <thread>

#include "tests/tui/client/client_fixture.h"
#include "tui/client/errors.h"

namespace dorv::client {
namespace {

using namespace std::chrono_literals;
using fake::ScriptedDaemon;
using testing::clientFor;

// Next's outcome as text: "event tid/ret/captured/writev/data", "dropped N", "exited",
// "attached via ENGINE", "end" or "error: <text>".
std::string next(StreamSession& s, bool attach = false) {
  // NextOrAttach also reports attach replies that name an engine; Next reads them past.
  auto r = attach ? s.NextOrAttach() : s.Next();
  // An error result carries the text of the failing line; the session itself stays open.
  if (!r) return "error: " + r.error().Error();
  // A success holding no event means the stream ended, for example after the daemon closed.
  if (!*r) return "end";
  const WriteEvent& e = **r;
  switch (e.Kind) {
    case StreamEventKind::Dropped: return "dropped " + std::to_string(e.Dropped);
    case StreamEventKind::Exited: return "exited";
    case StreamEventKind::Attached: return "attached via " + e.Engine;
    // A write falls out of the switch to the general format below.
    case StreamEventKind::Write: break;
  }
  // With kWrite this gives "event 9/5/5/w/aGVsbG8=": tid 9, ret 5, captured 5, "w" because
  // is_writev is false, then the data text as sent.
  return "event " + std::to_string(e.TID) + "/" + std::to_string(e.Ret) + "/" + std::to_string(e.Captured) + "/" +
         (e.IsWritev ? "v" : "w") + "/" + e.DataB64;
}

// One script step sending a complete write event; the cases put it after other steps to show the
// session still reads on.
const std::string kWrite = R"(line {"type":"write","tid":9,"ret":5,"captured":5,"is_writev":false,"data_b64":"aGVsbG8="})";

struct StreamCase {
  const char* name;
  std::string script;  // the STREAM block's steps
  std::vector<std::string> nexts;
};

TEST(Stream, ReplySequences) {
  const StreamCase cases[] = {
      {"attached, then a write", "line {\"type\":\"attached\"}\n" + kWrite + "\nhang", {"event 9/5/5/w/aGVsbG8="}},
      {"unknown types are read past", "line {\"type\":\"Write\",\"tid\":1}\nline {\"type\":\"Dropped\",\"count\":3}\n" + kWrite + "\nhang",
       {"event 9/5/5/w/aGVsbG8="}},
      {"dropped counts are events of their own",
       "line {\"type\":\"dropped\",\"count\":120}\n" + kWrite + "\nline {\"type\":\"dropped\",\"COUNT\":18446744073709551615}\nhang",
       {"dropped 120", "event 9/5/5/w/aGVsbG8=", "dropped 18446744073709551615"}},
      {"a dropped count of zero or none is read past",
       "line {\"type\":\"dropped\",\"count\":0}\nline {\"type\":\"dropped\"}\nline {\"type\":\"dropped\",\"count\":null}\n" + kWrite + "\nhang",
       {"event 9/5/5/w/aGVsbG8="}},
      {"a malformed dropped count is an error and the session stays usable",
       "line {\"type\":\"dropped\",\"count\":\"7\"}\nline {\"type\":\"dropped\",\"count\":-2}\nline {\"type\":\"dropped\",\"count\":1.5}\n" + kWrite + "\nhang",
       {"error: malformed dropped count from daemon: value of \"count\" is a string, want an unsigned integer",
        "error: malformed dropped count from daemon: value -2 of \"count\" is negative, want an unsigned integer",
        "error: malformed dropped count from daemon: value 1.5 of \"count\" is not an integer",
        "event 9/5/5/w/aGVsbG8="}},
      {"writev without captured and data",
       "line {\"type\":\"write\",\"tid\":2,\"ret\":7,\"is_writev\":true}\nline {\"type\":\"stream_end\"}\nhang",
       {"event 2/7/0/v/", "exited"}},
      {"stream_end is the holder's exit", "line {\"type\":\"stream_end\"}\n" + kWrite + "\nhang",
       {"exited", "event 9/5/5/w/aGVsbG8="}},
      {"daemon closes", "line {\"type\":\"attached\"}\nclose", {"end", "end"}},
      {"a line that is not JSON is an error", "line {not json\nhang",
       {"error: malformed response from daemon: The JSON document has an improper structure: missing or superfluous "
        "commas, braces, missing keys, etc."}},
      {"a malformed envelope is an error", "line {\"type\":\"write\",\"ok\":5}\nhang",
       {"error: malformed response from daemon: value of \"ok\" is an integer, want a boolean"}},
      {"a line cut by the daemon's close is an error", "raw {\"type\":\"wri\nclose",
       {"error: malformed response from daemon: A string is opened, but never closed."}},
      {"an over-long line is an error", "line {\"type\":\"write\",\"data_b64\":\"" + std::string(kMaxLineBytes, 'A') + "\"}\nhang",
       {"error: reply line from daemon longer than 1 MiB"}},
      {"error line", "line {\"type\":\"error\",\"message\":\"process 4321 has no deleted fd 7\"}\nhang",
       {"error: process 4321 has no deleted fd 7"}},
      {"error without message", "line {\"type\":\"error\"}\nhang", {"error: "}},
      {"malformed write keeps the session usable", "line {\"type\":\"write\",\"tid\":\"9\"}\n" + kWrite + "\nhang",
       {"error: malformed write event from daemon: value of \"tid\" is a string, want an integer",
        "event 9/5/5/w/aGVsbG8="}},
      {"line ended by CR LF, last line without line feed", "raw " + std::string(R"({"type":"attached"}\r\n{"type":"write","ret":1})"),
       {"event 0/1/0/w/", "end"}},
  };
  // One fake daemon serves every case: SetScript replaces the reply before each case opens its own
  // connection.
  ScriptedDaemon d("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.SetScript("[STREAM]\n" + c.script + "\n");
    // The pid and fd given here become the request line; each case uses 4321 and 7.
    auto s = clientFor(d).OpenStream(4321, 7);
    ASSERT_TRUE(s) << s.error().Error();
    for (const auto& want : c.nexts) EXPECT_EQ(next(**s), want);
    // Close reports success as an empty optional, also after the daemon has already closed.
    EXPECT_EQ((*s)->Close(), std::nullopt);
  }
}

// The stream screen asks for the daemon's engine; every other reader reads the attach past.
TEST(Stream, AnAttachNamingItsEngineIsAnEventOnlyWhenAsked) {
  // Only a string engine that is not empty and holds no control character becomes an event; the
  // number 7, the control sequence and the empty string are read past even by NextOrAttach.
  // "Engine" in the second line matches without regard to case.
  const std::string script =
      "line {\"type\":\"attached\",\"engine\":\"bpf\"}\nline {\"type\":\"attached\",\"Engine\":\"ptrace\"}\n"
      "line {\"type\":\"attached\",\"engine\":7}\nline {\"type\":\"attached\",\"engine\":\"\\u001b[2J\"}\n"
      "line {\"type\":\"attached\",\"engine\":\"\"}\n" + kWrite + "\nhang";
  const struct {
    bool attach;
    std::vector<std::string> nexts;
  } cases[] = {
      {false, {"event 9/5/5/w/aGVsbG8="}},
      {true, {"attached via bpf", "attached via ptrace", "event 9/5/5/w/aGVsbG8="}},
  };
  ScriptedDaemon d("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attach ? "NextOrAttach" : "Next");
    d.SetScript("[STREAM]\n" + script + "\n");
    auto s = clientFor(d).OpenStream(4321, 7);
    ASSERT_TRUE(s) << s.error().Error();
    for (const auto& want : c.nexts) EXPECT_EQ(next(**s, c.attach), want);
    EXPECT_EQ((*s)->Close(), std::nullopt);
  }
}

// After the stream's end the connection stays open until Close.
TEST(Stream, RequestLineAndCloseOnce) {
  ScriptedDaemon d("[STREAM]\nline {\"type\":\"stream_end\"}\nhang\n");
  auto s = clientFor(d).OpenStream(4321, 7);
  ASSERT_TRUE(s);
  EXPECT_EQ(next(**s), "exited");
  // The connection stays open after the end until Close.
  EXPECT_FALSE(d.daemon().WaitForLog("peer closed: STREAM 4321 7", 50ms));
  EXPECT_EQ((*s)->Close(), std::nullopt);
  // A second Close is harmless and reports success again.
  EXPECT_EQ((*s)->Close(), std::nullopt);
  ASSERT_TRUE(d.daemon().WaitForConnections(1, 5s));
  auto conns = d.Connections();
  // The request is the single line "STREAM <pid> <fd>" and nothing else.
  EXPECT_EQ(conns[0].received, "STREAM 4321 7\n");
  EXPECT_TRUE(conns[0].peerClosed);

  // Negative numbers go into the request unchanged; the client does not check them.
  auto neg = clientFor(d).OpenStream(-1, -20);
  ASSERT_TRUE(neg);
  EXPECT_EQ((*neg)->Close(), std::nullopt);
  ASSERT_TRUE(d.daemon().WaitForConnections(2, 5s));
  EXPECT_EQ(d.Connections()[1].received, "STREAM -1 -20\n");
}

TEST(Stream, UnreachableDaemon) {
  ScriptedDaemon d("");
  // The socket file does not exist, so the dial fails within the one-second timeout.
  Client c{d.Dir() + "/none.sock", 1s};
  auto s = c.OpenStream(1, 2);
  ASSERT_FALSE(s);
  // rfind at position 0 tests only that the message starts with this prefix; the rest holds the
  // system's connect error.
  EXPECT_EQ(s.error().Error().rfind("can't reach ravir at " + c.SocketPath + " (dial unix ", 0), 0u);
}

// The half line after the complete ones is no fault of the daemon's: the stream was closed here.
TEST(Stream, NextAfterCloseGivesOnlyWhatTheBufferHolds) {
  // Two complete writes, then a line cut off mid-string, then the connection stays open.
  ScriptedDaemon d("[STREAM]\n" + kWrite + "\n" + kWrite + "\nraw {\"type\":\"wri\nhang\n");
  auto s = clientFor(d).OpenStream(1, 1);
  ASSERT_TRUE(s);
  // Let every byte arrive, so the first read takes the half line into the buffer too.
  std::this_thread::sleep_for(200ms);
  // The first read pulls all the sent bytes into the buffer, and this Next takes the first line
  // from it.
  EXPECT_EQ(next(**s), "event 9/5/5/w/aGVsbG8=");
  EXPECT_EQ((*s)->Close(), std::nullopt);
  // After Close, Next still hands out the complete lines already buffered without reading the
  // socket.
  EXPECT_EQ(next(**s), "event 9/5/5/w/aGVsbG8=");
  // The cut-off line left in the buffer ends the stream instead of being reported as malformed.
  EXPECT_EQ(next(**s), "end");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run slower, so the wake-up limit is ten times larger.
constexpr auto kWakeLimit = 500ms;
#else
constexpr auto kWakeLimit = 50ms;
#endif

TEST(Stream, CloseWakesABlockedNext) {
  ScriptedDaemon d("[STREAM]\nline {\"type\":\"attached\"}\nhang\n");
  auto s = clientFor(d).OpenStream(1, 1);
  ASSERT_TRUE(s);
  // Copying the shared pointer keeps the session alive for the reader thread.
  std::shared_ptr<StreamSession> session = *s;
  std::string got;
  std::chrono::steady_clock::time_point returned;
  std::thread reader([&] {
    // The script only hangs after "attached", so this Next blocks until Close wakes it.
    got = next(*session);
    returned = std::chrono::steady_clock::now();
  });
  // Give Next time to read past "attached" and block.
  std::this_thread::sleep_for(100ms);
  auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(session->Close(), std::nullopt);
  reader.join();
  EXPECT_EQ(got, "end");
  // The time runs from just before Close to the reader's return, so it includes Close's own work.
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(returned - closed);
  // The measured delay is printed for inspection; only the limit below is checked.
  std::printf("Next returned %lld us after Close\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, kWakeLimit);
  // The daemon's log shows Close closed the connection and not just woke the reader.
  EXPECT_TRUE(d.daemon().WaitForLog("peer closed: STREAM 1 1", 5s));
}

// Counts every entry in the fd directory, including "." and ".." and the directory's own fd; these
// add the same amount to each call, so two counts compare fairly.
size_t openFds() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n;
}

// Close and Next on two threads at the same moment, many times: every Next ends, nothing leaks,
// and (under TSan) no race is reported.
TEST(Stream, CloseRacingNext) {
  // The daemon never replies, so every Next can end only through Close.
  ScriptedDaemon d("[STREAM]\nhang\n");
  Client c = clientFor(d);
  size_t fdsBefore = openFds();
  constexpr int kRounds = 1000;
  for (int i = 0; i < kRounds; ++i) {
    // Each round uses a different pid, so each connection's request line differs.
    auto s = c.OpenStream(i, 1);
    ASSERT_TRUE(s) << s.error().Error();
    std::shared_ptr<StreamSession> session = *s;
    std::string got;
    // The reader may start before or after Close runs; either order must give "end".
    std::thread reader([&] { got = next(*session); });
    EXPECT_EQ(session->Close(), std::nullopt);
    reader.join();
    ASSERT_EQ(got, "end");
  }
  // Waiting for the daemon to see every connection rules out fds still being closed when they are
  // counted.
  ASSERT_TRUE(d.daemon().WaitForConnections(kRounds, 30s));
  // An equal count means no round left a socket or wake-up fd open.
  EXPECT_EQ(openFds(), fdsBefore);
}

}  // namespace
}  // namespace dorv::client
