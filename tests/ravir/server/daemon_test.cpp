// The real ravir program on a real socket: requests, socket file rules, access, concurrency.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "ravir/server/socket_file.h"
#include "tests/support/held_files.h"
#include "tests/support/ravir_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace ravir {
namespace {

using namespace test_support;

// Returns the "type" field of one reply line. A line that is not JSON, or that has no string
// "type", gives a marker in angle brackets instead, so a failed expectation shows what arrived
// rather than stopping on a parse error.
std::string TypeOf(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // simdjson's get returns a nonzero error code on failure, so a true condition here means the
  // line did not parse.
  if (parser.parse(line).get(doc)) return "<not json: " + line + ">";
  std::string_view type;
  if (doc["type"].get(type)) return "<no type>";
  return std::string(type);
}

// Works like TypeOf for the "message" field, but parsing and lookup share one get. A line that is
// not JSON and a line with no message both give "<no message>".
std::string MessageOf(const std::string& line) {
  simdjson::dom::parser parser;
  std::string_view message;
  if (parser.parse(line)["message"].get(message)) return "<no message>";
  return std::string(message);
}

// Each case goes over its own connection. A case with an empty message_part is well formed and its
// reply must end with an "end" line. Every other case must get exactly one error line. The PINGs
// afterwards show that the daemon kept serving, and Stop must report status 0.
TEST(Daemon, AnswersEveryMalformedRequestAndKeepsServing) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  struct Case {
    std::string request;
    std::string message_part;
  };
  // The cases cover an empty line, verbs in the wrong case, wrong argument counts, non-numeric and
  // out-of-range numbers, zero pids and a 5000-byte line. The non-UTF-8 bytes must be echoed with
  // one replacement character (U+FFFD) per bad byte. In the last case only the first line is acted
  // on.
  const Case cases[] = {
      {"\n", "empty request"},
      {"HELLO\n", "unknown request \"HELLO\""},
      {"ping\n", "unknown request \"ping\""},
      {"scan 0 0\n", "unknown request \"scan\""},
      {"SCAN 0\n", "SCAN takes 2 arguments, got 1"},
      {"HUP 1 2 3\n", "HUP takes 1 or 2 arguments, got 3"},
      {"TRUNCATE\n", "TRUNCATE takes 2 or 4 arguments, got 0"},
      {"SCAN x 0\n", "is not a decimal integer"},
      {"KILL 12ab\n", "is not a decimal integer"},
      {"SCAN 99999999999999999999 0\n", "is out of range"},
      {"STREAM 1 99999999999\n", "is out of range"},
      {"HUP 0\n", "pid must be greater than 0"},
      {"TRUNCATE 0 1\n", "pid must be greater than 0"},
      {std::string(5000, 'A') + "\n", "request line too long"},
      {"PI\xff\xfeNG\n", "unknown request \"PI\xEF\xBF\xBD\xEF\xBF\xBDNG\""},
      {"SCAN 0 0\nPING\n", ""},  // only the first line counts
  };
  for (const auto& c : cases) {
    // Only the first 40 characters are traced, so the 5000-byte request does not flood the failure
    // output.
    SCOPED_TRACE(::testing::PrintToString(c.request.substr(0, 40)));
    const auto lines = Lines(Exchange(dir.File("s"), c.request));
    ASSERT_FALSE(lines.empty());
    // This is the two-line case. Its last reply line must be the scan's "end", so no pong follows
    // for the PING on the second line.
    if (c.message_part.empty()) {
      EXPECT_EQ(TypeOf(lines.back()), "end");
      continue;
    }
    // A rejected request gets a single line with type "error", "ok":false, and a message
    // containing the expected fragment.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TypeOf(lines[0]), "error");
    EXPECT_NE(MessageOf(lines[0]).find(c.message_part), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"ok\":false"), std::string::npos);
  }
  // The comparison is byte for byte: the pong carries no other fields and ends in one line feed.
  // The second exchange shows that a trailing carriage return is accepted.
  EXPECT_EQ(Exchange(dir.File("s"), "PING\n"), "{\"type\":\"pong\",\"ok\":true}\n");
  EXPECT_EQ(Exchange(dir.File("s"), "PING\r\n"), "{\"type\":\"pong\",\"ok\":true}\n");
  EXPECT_EQ(daemon.Stop(), 0);
}

// One deleted 100000-byte file, held open by a child, goes through the whole cycle. SCAN lists it,
// TRUNCATE frees its blocks, HUP ends the holder, and a later SCAN of the gone pid is an error.
// The log must record the start, the truncation and the stop.
TEST(Daemon, ServesScanTruncateAndSignals) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  // A name with a line feed, a double quote and a byte that is not UTF-8.
  const std::string name = dir.File("odd\nname\"\xff.log");
  // The file is unlinked at once, so only descriptors reach it. The test closes its own copy once
  // Holder has it. The scan's fd must equal this fd, so the holder keeps the same number.
  const int fd = MakeFile(name, O_CREAT | O_RDWR, 100000);
  ::unlink(name.c_str());
  Holder holder({fd});
  ::close(fd);
  const std::string pid = std::to_string(holder.pid());

  // With a minimum size of 0 and a single pid, the reply must be exactly one entry and the end
  // line.
  const auto lines = Lines(Exchange(dir.File("s"), "SCAN 0 " + pid + "\n"));
  ASSERT_EQ(lines.size(), 2u);
  simdjson::dom::parser parser;
  simdjson::dom::element entry;
  ASSERT_EQ(parser.parse(lines[0]).get(entry), simdjson::SUCCESS) << lines[0];
  EXPECT_EQ(std::string_view(entry["type"]), "entry");
  // After parsing, the line feed and the double quote come back intact. The 0xff byte comes back
  // as the UTF-8 replacement character.
  EXPECT_EQ(std::string_view(entry["path"]), dir.File("odd\nname\"\xEF\xBF\xBD.log"));
  EXPECT_EQ(int64_t(entry["pid"]), holder.pid());
  EXPECT_EQ(int64_t(entry["fd"]), fd);
  EXPECT_EQ(int64_t(entry["size"]), 100000);
  EXPECT_EQ(TypeOf(lines[1]), "end");

  // The "freed" value itself is not checked. Instead, the file's allocated blocks, seen through
  // the holder's own descriptor, must have dropped to zero.
  const auto truncated = Exchange(dir.File("s"), "TRUNCATE " + pid + " " + std::to_string(fd) + "\n");
  EXPECT_NE(truncated.find("{\"type\":\"ok\",\"ok\":true,\"freed\":"), std::string::npos) << truncated;
  EXPECT_EQ(StatOfFd(holder.pid(), fd).st_blocks, 0);

  // HUP without a start_time is accepted, and the holder must then die from SIGHUP rather than
  // exit.
  EXPECT_EQ(Exchange(dir.File("s"), "HUP " + pid + "\n"), "{\"type\":\"ok\",\"ok\":true}\n");
  const int status = holder.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);

  // Once the holder is reaped its pid no longer exists, so the scan is a single error line naming
  // that pid.
  const auto missing = Lines(Exchange(dir.File("s"), "SCAN 0 " + pid + "\n"));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(MessageOf(missing[0]), "no process with pid " + pid);

  EXPECT_EQ(daemon.Stop(), 0);
  const std::string log = daemon.Log();
  EXPECT_NE(log.find("started on " + dir.File("s")), std::string::npos) << log;
  EXPECT_NE(log.find("TRUNCATE " + pid + " " + std::to_string(fd) + ": done"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

// The socket must be created with exactly mode 0600. lstat is used so that a symlink to a socket
// would not pass. After a clean stop (exit 0) the file must be gone.
TEST(SocketFile, CreatedPrivateAndRemovedOnStop) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  struct stat st {};
  ASSERT_EQ(::lstat(dir.File("s").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(::lstat(dir.File("s").c_str(), &st), 0);
}

// With --group, the socket gets mode 0660 and that group as owner. Handing it to another group
// needs root, and the test is skipped without a group named nogroup.
TEST(SocketFile, GroupMakesItGroupReadable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the socket to another group";
  TempDir dir;
  const group* nogroup = ::getgrnam("nogroup");
  if (nogroup == nullptr) GTEST_SKIP() << "no group named nogroup";
  const gid_t gid = nogroup->gr_gid;
  Daemon daemon(dir.File("s"), {"--group", "nogroup"});
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  struct stat st {};
  ASSERT_EQ(::lstat(dir.File("s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, gid);
}

// Starting at a path where a daemon already answers must exit 1 and leave the first daemon
// answering. A socket file nobody listens on is replaced. A regular file or a directory at the
// path makes every start fail and stays as it was.
TEST(SocketFile, LiveSocketRefusedDeadSocketReplacedOtherFilesUntouched) {
  TempDir dir;
  Daemon first(dir.File("live"));
  ASSERT_TRUE(first.ready()) << first.Log();
  auto second = RunRavir({"--foreground", "--socket", dir.File("live")});
  EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1) << second.status;
  EXPECT_NE(second.err.find("a daemon already answers at " + dir.File("live")), std::string::npos)
      << second.err;
  EXPECT_EQ(Exchange(dir.File("live"), "PING\n"), "{\"type\":\"pong\",\"ok\":true}\n");

  // A socket file nobody listens on any more.
  {
    // bind creates the socket file. Closing without listen leaves a file that no process answers
    // at.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, dir.File("dead").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  Daemon replacing(dir.File("dead"));
  EXPECT_TRUE(replacing.ready()) << replacing.Log();

  const std::string content = "not a socket\n";
  struct Case {
    std::string path;
    bool directory;
  };
  const Case cases[] = {{dir.File("plain-file"), false}, {dir.File("a-directory"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.directory) {
      ASSERT_EQ(::mkdir(c.path.c_str(), 0700), 0);
    } else {
      std::ofstream(c.path) << content;
    }
    // Foreground and detached starts must both exit 1 with the same message on stderr.
    for (bool foreground : {true, false}) {
      std::vector<std::string> args = {"--socket", c.path};
      if (foreground) args.insert(args.begin(), "--foreground");
      auto run = RunRavir(args);
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
      EXPECT_NE(run.err.find(c.path + " exists and is not a socket; leaving it untouched"),
                std::string::npos)
          << run.err;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    // Only the plain file has content to compare; for the directory, surviving the lstat is
    // enough.
    if (!c.directory) {
      std::ifstream in(c.path);
      std::string line;
      std::getline(in, line);
      EXPECT_EQ(line + "\n", content);
    }
  }
}

// Without --foreground, the launching process must exit 0 only once the socket listens. The
// connect that follows is tried once, with no retry.
TEST(Daemon, DetachesAndAnswersAtOnce) {
  TempDir dir;
  auto run = RunRavir({"--socket", dir.File("s")});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.err;
  // The parent has exited, so the socket accepts already: no waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, dir.File("s").c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the listening daemon's pid. It is not the test's child, so it cannot be
  // waited for; instead the test polls for the socket file's removal, up to 1000 × 10 ms = 10 s.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  ::close(fd);
  EXPECT_EQ(Exchange(dir.File("s"), "PING\n"), "{\"type\":\"pong\",\"ok\":true}\n");
  ASSERT_GT(cred.pid, 0);
  ASSERT_EQ(::kill(cred.pid, SIGTERM), 0);
  // The daemon is not our child: wait for it to remove its socket.
  struct stat st {};
  for (int i = 0; i < 1000 && ::lstat(dir.File("s").c_str(), &st) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::lstat(dir.File("s").c_str(), &st), 0);
}

// The test binds and listens itself, then hands the listener over as descriptor 3 with LISTEN_PID
// and LISTEN_FDS set for socket activation. The daemon must serve on it, log "(from systemd)" and
// exit 0 on SIGTERM. It must leave the activated file in place and never create its --socket path.
TEST(Daemon, TakesTheSocketFromSystemdAndLeavesItsFile) {
  TempDir dir;
  const std::string path = dir.File("activated");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  const std::string log = dir.File("log");
  const pid_t child = ::fork();
  if (child == 0) {
    // dup2 of a descriptor onto itself keeps its close-on-exec flag, so a listener that already is
    // 3 has the flag cleared directly.
    if (listener == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(listener, 3);  // the copy is not close-on-exec
    }
    // LISTEN_PID must name the process that execs, which is this child; execl keeps the pid.
    const std::string pid = std::to_string(::getpid());
    ::setenv("LISTEN_PID", pid.c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    // The daemon's stderr goes to a file, so the parent can read the log after the exchange.
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::execl(RAVIR_PROGRAM, "ravir", "--foreground", "--socket", dir.File("unused").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(listener);
  std::string reply;
  // The test tries up to 500 times, 10 ms apart (about 5 s). An empty reply is taken to mean the
  // daemon is not listening yet.
  for (int i = 0; i < 500 && reply.empty(); ++i) {
    reply = Exchange(path, "PING\n");
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream log_file(log);
  const std::string log_text((std::istreambuf_iterator<char>(log_file)), {});
  EXPECT_EQ(reply, "{\"type\":\"pong\",\"ok\":true}\n") << log_text;
  EXPECT_NE(log_text.find("(from systemd)"), std::string::npos) << log_text;
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "systemd's socket file was removed";
  EXPECT_NE(::lstat(dir.File("unused").c_str(), &st), 0);
}

// Runs fn in a child that has become nobody; returns its exit code.
template <typename Fn>
int AsNobody(gid_t gid, Fn fn) {
  // Supplementary groups are cleared and the gid set before setuid, because once the uid is 65534
  // the gid can no longer be changed. The child exits with 90 if any step fails, and the parent
  // reports 99 if the child did not exit normally.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Permissions are checked at two levels. The 0600 socket file stops nobody at connect. Opened to
// 0666, the daemon itself replies "permission denied" to PING and SCAN. Started with --group
// nogroup, it serves members of that group.
TEST(Access, OthersAreRefusedGroupMembersServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as nobody";
  TempDir dir;
  // The directory must let nobody reach the path, so that the first refusal comes from the socket
  // file's own mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string socket = dir.File("s");
  const group* nogroup = ::getgrnam("nogroup");
  const gid_t gid = nogroup ? nogroup->gr_gid : 65534;
  // Distinct exit codes tell the parent which reply the child saw. They avoid 90 and 99, which
  // AsNobody uses itself.
  constexpr int kConnectFailed = 10, kDenied = 11, kServed = 12, kOther = 13;
  auto ping = [&] {
    const std::string reply = Exchange(socket, "PING\n");
    if (reply.empty()) return kConnectFailed;
    if (reply == "{\"type\":\"error\",\"ok\":false,\"message\":\"permission denied\"}\n") return kDenied;
    if (reply == "{\"type\":\"pong\",\"ok\":true}\n") return kServed;
    return kOther;
  };
  {
    Daemon daemon(socket);
    ASSERT_TRUE(daemon.ready()) << daemon.Log();
    // Mode 0600 keeps nobody out at connect; opened up, the daemon itself refuses.
    EXPECT_EQ(AsNobody(gid, ping), kConnectFailed);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    EXPECT_EQ(AsNobody(gid, ping), kDenied);
    // A refused SCAN must carry the denial and no entry.
    EXPECT_EQ(AsNobody(gid, [&] {
                const std::string reply = Exchange(socket, "SCAN 0 0\n");
                return reply.find("permission denied") != std::string::npos &&
                               reply.find("entry") == std::string::npos
                           ? kDenied
                           : kOther;
              }),
              kDenied);
    EXPECT_EQ(ping(), kServed);
    daemon.Stop();
    // The refused peer's uid must appear in the log.
    EXPECT_NE(daemon.Log().find("uid 65534 pid"), std::string::npos) << daemon.Log();
  }
  // Without a group named nogroup there is nothing to pass to --group. The 65534 fallback only
  // served the checks above.
  if (nogroup == nullptr) return;
  Daemon grouped(socket, {"--group", "nogroup"});
  ASSERT_TRUE(grouped.ready()) << grouped.Log();
  EXPECT_EQ(AsNobody(gid, ping), kServed);
}

// Twenty connected clients that send nothing must not keep 200 concurrent scans from all
// finishing. Each silent client then gets one error line after its 5 s, and the daemon still
// answers PING and exits 0.
TEST(Daemon, ManyScansBesideSilentClientsAllAnswer) {
  TempDir dir;
  const std::string socket = dir.File("s");
  Daemon daemon(socket);
  ASSERT_TRUE(daemon.ready()) << daemon.Log();

  // Silent clients: connected, never sending a byte.
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  constexpr int kScans = 200;
  std::vector<std::string> last_lines(kScans);
  std::vector<std::thread> clients;
  for (int i = 0; i < kScans; ++i) {
    clients.emplace_back([&, i] {
      const auto lines = Lines(Exchange(socket, "SCAN 0 0\n"));
      // Each thread writes only its own slot. A slot left empty fails the check below as "<not
      // json: >".
      if (!lines.empty()) last_lines[i] = lines.back();
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& line : last_lines) EXPECT_EQ(TypeOf(line), "end") << line;

  // The silent ones are dropped after their 5 s, with a line saying why.
  for (int fd : silent) {
    char buf[512];
    // A blocking recv waits for the timeout line. n - 1 drops its line feed, assuming the whole
    // line arrives in one read of up to 512 bytes.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(MessageOf(std::string(buf, static_cast<size_t>(n) - 1)),
              "no complete request line within 5 seconds");
    ::close(fd);
  }
  // At least 4 s must have passed since the scans began. The silent clients connected even
  // earlier, so this shows they were not dropped early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(Exchange(socket, "PING\n"), "{\"type\":\"pong\",\"ok\":true}\n");
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

}  // namespace
}  // namespace ravir
