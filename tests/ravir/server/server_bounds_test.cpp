// The real daemon under a hostile load: slow readers, a log nobody reads, control characters in
// requests, inherited descriptors, and the user it serves when it cannot see others.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "ravir/server/socket_file.h"
#include "tests/support/held_files.h"
#include "tests/support/ravir_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace ravir {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

// Converts a duration to fractional milliseconds for the printed timings.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns the text after "key:" on the first line of /proc/<pid>/status that starts with it, units
// included, for example the VmHWM value. It returns "?" when the file cannot be read or the key is
// absent. rfind(..., 0) == 0 is a prefix test.
std::string StatusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "?";
}

// SIGTERM, and how long the daemon took to exit (its status in *status); SIGKILL after 10 s.
Clock::duration StopTimed(pid_t pid, int* status) {
  const auto start = Clock::now();
  ::kill(pid, SIGTERM);
  // waitpid with WNOHANG returns 0 while the process runs, so it is polled every 5 ms. After 10 s,
  // SIGKILL and a blocking wait make sure the process is reaped.
  while (::waitpid(pid, status, WNOHANG) == 0) {
    if (Clock::now() - start > std::chrono::seconds(10)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Clock::now() - start;
}

// n empty files at stem0, stem1, ..., each deleted once open; their fds, as many as could be made.
std::vector<int> DeletedFiles(const std::string& stem, int n) {
  // Stops at the first open that fails, so callers compare the count they asked for. O_CLOEXEC
  // keeps these descriptors out of any program the test execs.
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const std::string path = stem + std::to_string(i);
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ::unlink(path.c_str());
    fds.push_back(fd);
  }
  return fds;
}

// Eight clients request a multi-megabyte SCAN and then take one 64 KiB chunk every 4 s. Meanwhile
// PING must be answered, and SIGTERM must end the daemon, each within kPromptly. Peak memory
// before and under load is only printed.
TEST(ServerBounds, SlowReadersOfBigRepliesHoldNoWorker) {
  // The test itself holds 2000 descriptors, above the common default soft limit of 1024.
  RaiseFdLimit(16384);
  TempDir dir;
  // About 2.7 MB of SCAN reply: 2,000 deleted files with long paths, held by one process.
  std::string deep = dir.path();
  for (int i = 0; i < 4; ++i) {
    deep += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  const std::vector<int> fds = DeletedFiles(deep + "/" + std::string(200, 'f'), 2000);
  ASSERT_EQ(fds.size(), 2000u);
  Holder holder(fds);
  for (int fd : fds) ::close(fd);
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  const std::string idle_hwm = StatusField(daemon.pid(), "VmHWM");

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<size_t> first_read{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      const int fd = ConnectTo(dir.File("s"));
      const std::string line = "SCAN 0 " + std::to_string(holder.pid()) + "\n";
      (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      char buf[65536];
      while (!stop) {
        // MSG_DONTWAIT takes whatever is buffered without blocking, and 0 means the daemon closed
        // the connection. The 4 s pause is split into 100 ms steps so that stop is noticed
        // quickly.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) first_read += static_cast<size_t>(n);
        for (int k = 0; k < 40 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ::close(fd);
    });
  }
  // Two seconds lets the daemon start all eight replies before the PING is timed.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto start = Clock::now();
  EXPECT_EQ(Exchange(dir.File("s"), "PING\n"), "{\"type\":\"pong\",\"ok\":true}\n");
  const auto ping = Clock::now() - start;
  std::printf("eight slow readers: PING answered in %.1f ms; ravir VmHWM idle %s, under load %s; %zu bytes read\n",
              Ms(ping), idle_hwm.c_str(), StatusField(daemon.pid(), "VmHWM").c_str(), first_read.load());
  EXPECT_LT(ping, test_support::kPromptly);
  const auto stop_start = Clock::now();
  EXPECT_EQ(daemon.Stop(), 0);
  const auto stopped = Clock::now() - stop_start;
  std::printf("SIGTERM ended ravir in %.1f ms\n", Ms(stopped));
  EXPECT_LT(stopped, test_support::kPromptly);
  // The readers are released only after Stop, so their slow reading overlaps both timed checks.
  stop = true;
  for (auto& t : readers) t.join();
}

// A sanitizer's runtime keeps freed memory in quarantine and adds shadow memory: peak figures
// then say nothing about the daemon's own bound, and are only printed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryMeans = false;
#else
// Only the memory assertion depends on this; the timings are checked either way.
constexpr bool kPeakMemoryMeans = true;
#endif

// strtoll skips the leading blanks and stops at " kB", so "   1234 kB" gives 1234, and "?" gives
// 0.
int64_t KiB(const std::string& field) { return std::strtoll(field.c_str(), nullptr, 10); }

// A child holding count deleted files whose command line is a 60 kB argument (sleep's argv[0]).
pid_t StartLongArgumentHolder(const TempDir& dir, int count) {
  // The files are opened without O_CLOEXEC so they survive the exec into sleep, and the 60000-byte
  // argv[0] becomes its command line. The child exits 91 if an open fails and 127 if exec fails.
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < count; ++i) {
      const std::string path = dir.File("held" + std::to_string(i));
      if (::open(path.c_str(), O_CREAT | O_RDWR, 0600) < 0) ::_exit(91);  // kept across exec
      ::unlink(path.c_str());
    }
    const std::string arg(60000, 'A');
    ::execl("/bin/sleep", arg.c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Runs eight concurrent scans in which every entry carries the holder's long command line. Each
// fast client must receive more than 8 MB, and PING must stay prompt. Without a sanitizer, peak
// memory may grow by less than 20 MiB, far below eight separate copies of an 8 MB reply.
TEST(ServerBounds, EightScansOfALongCommandLineShareOneReply) {
  RaiseFdLimit(16384);
  TempDir dir;
  const pid_t holder = StartLongArgumentHolder(dir, 2000);
  ASSERT_GT(holder, 0);
  // Until the child has exec'd with all its files, a scan would see less.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/" + std::to_string(holder) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.size() > 60000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A full scan and a scan of the holder alone.
  for (const std::string& line : {std::string("SCAN 0 0\n"), "SCAN 0 " + std::to_string(holder) + "\n"}) {
    SCOPED_TRACE(line);
    // Each daemon gets its own socket name from the request length; "SCAN 0 0\n" is 9 bytes,
    // giving "s9".
    const std::string socket = dir.File("s" + std::to_string(line.size()));
    Daemon daemon(socket);
    ASSERT_TRUE(daemon.ready()) << daemon.Log();
    const std::string idle_hwm = StatusField(daemon.pid(), "VmHWM");

    // Four clients take their reply at once, four take 64 KiB every half second.
    std::atomic<bool> stop{false};
    std::atomic<int> fast_done{0};
    std::atomic<size_t> fast_bytes{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      const bool slow = i % 2 == 1;
      clients.emplace_back([&, slow] {
        const int fd = ConnectTo(socket);
        (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (!slow) {
          fast_bytes += ReadAll(fd, 30000).size();
          ++fast_done;
        } else {
          char buf[65536];
          while (!stop) {
            if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) break;
            for (int k = 0; k < 5 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }
        ::close(fd);
      });
    }
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (fast_done < 4 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(socket, "PING\n"), "{\"type\":\"pong\",\"ok\":true}\n");
    const auto ping = Clock::now() - start;
    const std::string busy_hwm = StatusField(daemon.pid(), "VmHWM");
    std::printf("eight \"%.*s\" of 2,000 files held by a 60 kB command line: %zu bytes each; PING answered "
                "in %.1f ms; ravir VmHWM idle %s, under load %s\n",
                static_cast<int>(line.size() - 1), line.c_str(), fast_bytes.load() / 4, Ms(ping),
                idle_hwm.c_str(), busy_hwm.c_str());
    EXPECT_EQ(fast_done, 4);
    // On average, each of the 2000 entries must carry more than 4096 bytes.
    EXPECT_GT(fast_bytes.load() / 4, 2000u * 4096u) << "every entry carries its capped command line";
    EXPECT_LT(ping, test_support::kPromptly);
    if (kPeakMemoryMeans) {
      // Both values are in KiB, so 20 × 1024 is 20 MiB.
      EXPECT_LT(KiB(busy_hwm) - KiB(idle_hwm), 20 * 1024) << "idle " << idle_hwm << ", under load " << busy_hwm;
    }
    stop = true;
    for (auto& t : clients) t.join();
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// The client sends a SCAN of 1000 long-named deleted files and reads nothing for 6.5 s. What it
// then receives must lack the end line, and the log must record the drop.
TEST(ServerBounds, AReplyNotTakenWithinItsDeadlineIsDropped) {
  TempDir dir;
  const std::vector<int> fds = DeletedFiles(dir.File(std::string(200, 'g')), 1000);
  ASSERT_EQ(fds.size(), 1000u);
  Holder holder(fds);
  for (int fd : fds) ::close(fd);
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  const int fd = ConnectTo(dir.File("s"));
  const std::string line = "SCAN 0 " + std::to_string(holder.pid()) + "\n";
  ASSERT_GT(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), 0);
  // Never read until well past the 5 s deadline: the daemon must have let go of the client.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  const std::string reply = ReadAll(fd, 10000);
  ::close(fd);
  EXPECT_GT(reply.size(), 0u);
  EXPECT_EQ(reply.find("\"type\":\"end\""), std::string::npos) << "the whole reply arrived";
  daemon.Stop();
  EXPECT_NE(daemon.Log().find("dropped a client that took"), std::string::npos) << daemon.Log();
}

TEST(ServerBounds, ALogThatBlocksHoldsNobody) {
  TempDir dir;
  int pipe_fds[2];
  // The write end is filled before the daemon starts, so every write to its stderr would block.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Full before the daemon starts: every log write would block.
  ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  const std::string fill(65536, 'x');
  // The non-blocking writes stop once the pipe is full. Blocking mode is then restored, so the
  // daemon's writes block rather than fail.
  while (::write(pipe_fds[1], fill.data(), fill.size()) > 0) {
  }
  ::fcntl(pipe_fds[1], F_SETFL, 0);
  // F_DUPFD with a minimum of 3 makes a copy without close-on-exec, which the child puts on
  // descriptor 2.
  const int err = ::fcntl(pipe_fds[1], F_DUPFD, 3);  // the child's copy, without close-on-exec
  const std::string socket = dir.File("s");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err, STDERR_FILENO);
    ::execl(RAVIR_PROGRAM, "ravir", "--foreground", "--socket", socket.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err);
  bool up = false;
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  // The test waits up to 20 s for a PING answer. If none comes, the daemon is stopped before the
  // assertion fails, so it is not left running.
  while (!(up = AnswersPing(socket, std::chrono::seconds(1))) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int status = 0;
  if (!up) StopTimed(pid, &status);
  ASSERT_TRUE(up) << "no answer while its log is full";
  // Each bad line is a log line; the replies are not waited for.
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectTo(socket);
    const std::string line = "NOISE " + std::to_string(i) + "\n";
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  const auto start = Clock::now();
  EXPECT_EQ(Exchange(socket, "PING\n"), "{\"type\":\"pong\",\"ok\":true}\n");
  EXPECT_LT(Clock::now() - start, test_support::kPromptly);
  // SIGTERM must end the daemon promptly, with exit 0, while its log is still blocked.
  EXPECT_LT(StopTimed(pid, &status), test_support::kPromptly);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(ServerBounds, ControlCharactersOfARequestAreEscapedInTheLog) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  // The request mixes several control bytes, DEL and a two-byte UTF-8 C1 control.
  Exchange(dir.File("s"), "\x1b]0;owned\x07\x1b[2J\rravir:forged\x7f\xc2\x9b\n");
  daemon.Stop();
  const std::string log = daemon.Log();
  EXPECT_NE(log.find("\\u001b]0;owned\\u0007\\u001b[2J\\rravir:forged\\u007f\\u009b"), std::string::npos) << log;
  for (char c : log) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Apart from line feeds, no byte below 0x20 and no DEL may reach the log raw.
    EXPECT_TRUE(u == '\n' || (u >= 0x20 && u != 0x7f)) << "raw byte " << static_cast<int>(u) << " in the log";
  }
  EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
}

// The pipe's write end, without close-on-exec, is open in the process that runs ravir. Once the
// test closes its own copy, the read end sees end of file only after the detached daemon has
// closed its copy too. The daemon's pid then comes from SO_PEERCRED for the final SIGTERM.
TEST(ServerBounds, ADetachedDaemonKeepsNoInheritedDescriptor) {
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // inherited by ravir: no close-on-exec
  auto run = RunRavir({"--socket", dir.File("s")});
  ::close(pipe_fds[1]);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  // End of file only once every writer, the daemon included, has closed its copy.
  pollfd p{pipe_fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(::read(pipe_fds[0], &c, 1), 0);
  ::close(pipe_fds[0]);
  const int fd = ConnectTo(dir.File("s"));
  ucred cred{};
  socklen_t len = sizeof cred;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  ::close(fd);
  ::kill(cred.pid, SIGTERM);
}

TEST(ServerBounds, ADaemonThatSeesOnlyItsUserSaysWhose) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as nobody";
  TempDir dir;
  // Mode 0777 lets nobody create the socket in the directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string socket = dir.File("s");
  ForkedChild daemon([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::execl(RAVIR_PROGRAM, "ravir", "--foreground", "--socket", socket.c_str(), static_cast<char*>(nullptr));
  });
  std::string reply;
  for (int i = 0; i < 500 && reply.empty(); ++i) {
    reply = Exchange(socket, "PING\n");
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A daemon running as nobody must add "only_user" with that user's name to the pong.
  EXPECT_EQ(reply, "{\"type\":\"pong\",\"ok\":true,\"only_user\":\"nobody\"}\n");
  ::kill(daemon.pid(), SIGTERM);
  daemon.Wait();
}

}  // namespace
}  // namespace ravir
