// ravir's start-up at a socket path: relative paths in background mode, a listener that takes no
// connection, another user's daemon at the path, and stop signals while it starts.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/held_files.h"
#include "tests/support/ravir_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace ravir {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

// Binds a Unix stream socket at path and listens with the given backlog, returning its fd, or -1
// after closing it when bind or listen fails; a path longer than sun_path is cut short so a
// terminating NUL always remains.
int Listen(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The test runs ravir from a child whose working directory is the temporary directory, so
// "rel.sock" only lands in that directory if ravir resolves it against the directory it was
// started in.
TEST(Startup, ARelativeSocketPathIsResolvedBeforeDetaching) {
  TempDir dir;
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit code 91 marks a failed chdir, apart from 127 for a failed exec.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(91);
    // stdout and stderr go to /dev/null so the daemon's output stays out of the test's.
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execl(RAVIR_PROGRAM, "ravir", "--socket", "rel.sock", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // In background mode the launched process exits 0 once the daemon is detached; the daemon itself
  // keeps running.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const int fd = ConnectTo(dir.File("rel.sock"));
  ASSERT_GE(fd, 0) << "no socket at " << dir.File("rel.sock");
  // The daemon was not forked by the test and cannot be waited on, so SO_PEERCRED on a connection
  // gives the pid of the process serving the socket, which is then sent SIGTERM.
  ucred cred{};
  socklen_t len = sizeof cred;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  ::close(fd);
  ::kill(cred.pid, SIGTERM);
  struct stat st {};
  // Waits up to 500 × 10 ms = 5 s for the socket file to disappear before the check below.
  for (int i = 0; i < 500 && ::lstat(dir.File("rel.sock").c_str(), &st) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A socket at /rel.sock means the relative path was resolved against / instead.
  EXPECT_NE(::lstat("/rel.sock", &st), 0) << "a socket landed in /";
}

// With backlog 0, nonblocking connects fill the listener's queue until one fails, at most 64
// times; ravir then finds a listener that takes no connection and must exit 1 in both modes
// without unlinking the path.
TEST(Startup, AListenerWithAFullQueueNeitherHangsNorIsReplaced) {
  TempDir dir;
  const std::string path = dir.File("full");
  const int listener = Listen(path, 0);
  ASSERT_GE(listener, 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    // Nonblocking, so a connect to a full queue fails at once instead of blocking the test.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  for (bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "foreground" : "background");
    std::vector<std::string> args = {"--socket", path};
    if (foreground) args.insert(args.begin(), "--foreground");
    const auto start = Clock::now();
    auto run = RunRavir(args);
    // A start that waited for the full listener forever would break this ten-second bound.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status << run.err;
    EXPECT_NE(run.err.find("leaving it untouched"), std::string::npos) << run.err;
  }
  struct stat st {};
  // The socket file is still there, so ravir neither removed nor replaced it.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(Startup, AStopSignalEndsAStartThatWaitsForAnAnswer) {
  TempDir dir;
  const std::string path = dir.File("mute");
  const int listener = Listen(path, 16);  // takes connections, never answers
  ASSERT_GE(listener, 0);
  for (bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "foreground" : "background");
    const pid_t child = ::fork();
    if (child == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 2);
      if (foreground) {
        ::execl(RAVIR_PROGRAM, "ravir", "--foreground", "--socket", path.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(RAVIR_PROGRAM, "ravir", "--socket", path.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    // Gives ravir 300 ms to connect to the mute listener and start waiting for an answer before
    // the signal arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Timed from the signal, not from the fork, so only the time SIGTERM takes to end the start
    // counts.
    EXPECT_LT(Clock::now() - start, test_support::kPromptly);
  }
  ::close(listener);
}

TEST(Startup, AnotherUsersDaemonAtThePathIsNamed) {
  // Only root can switch the stranger to uid and gid 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as nobody";
  TempDir dir;
  // Mode 0777 lets the stranger, once unprivileged, create its socket in the directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.File("dorv-1000.sock");
  // The stranger writes one byte to this pipe after binding, so ravir starts only once the path is
  // already served.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A stranger who answers PING like a daemon.
  ForkedChild stranger([&] {
    // Supplementary groups are cleared first and gid set before uid, since after setuid these
    // calls are no longer permitted; exit 90 marks a failed switch.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    const int listener = Listen(path, 16);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int conn = ::accept(listener, nullptr, nullptr);
      char buf[256];
      (void)!::read(conn, buf, sizeof buf);
      // Whatever it reads, the stranger writes one pong line and closes, so ravir sees a live
      // daemon that belongs to someone else.
      const char pong[] = "{\"type\":\"pong\",\"ok\":true}\n";
      (void)!::write(conn, pong, sizeof pong - 1);
      ::close(conn);
    }
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto run = RunRavir({"--foreground", "--socket", path});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
  EXPECT_NE(run.err.find(path + " is served by uid 65534, not by you or root; choose another path with "
                               "--socket or DORV_SOCKET"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace ravir
