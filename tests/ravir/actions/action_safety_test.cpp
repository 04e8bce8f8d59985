// Actions hit exactly what the user confirmed, through the real daemon and real processes: never
// for a client that has gone, never a swapped fd or a reused pid, never memory, never ravir.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ravir/actions/actions.h"
#include "ravir/engine/file_identity.h"
#include "ravir/server/connection_guard.h"
#include "tests/support/held_files.h"
#include "tests/support/ravir_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace ravir {
namespace {

using namespace test_support;

constexpr off_t kMiB = 1 << 20;

bool IsOk(const std::string& reply) { return reply.starts_with("{\"type\":\"ok\",\"ok\":true"); }

// A deleted file of size bytes held by a sleeping holder.
struct HeldFile {
  HeldFile(const TempDir& dir, const std::string& name, off_t size) {
    fd = MakeFile(dir.File(name), O_CREAT | O_RDWR, size);
    ::unlink(dir.File(name).c_str());
    holder = std::make_unique<Holder>(std::vector<int>{fd});
    ::close(fd);
  }
  int fd;
  std::unique_ptr<Holder> holder;
};

std::string Request(const std::string& verb, const HeldFile& h) {
  std::string line = verb + " " + std::to_string(h.holder->pid());
  if (verb == "TRUNCATE") line += " " + std::to_string(h.fd);
  return line + "\n";
}

// Three requests are queued while ravir is stopped, and each client closes before ravir can read
// its line. Each verb has its own holder, so any action that wrongly runs would show on that
// holder only.
TEST(ActionGuard, ARequestWhoseClientHasGoneIsNeverRun) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  // Each HeldFile sits behind a unique_ptr, so its Holder stays in place while the vector grows.
  std::vector<std::unique_ptr<HeldFile>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<HeldFile>(dir, "f" + std::to_string(i), kMiB));
  // verbs[i] goes with held[i]. TRUNCATE is the only verb here whose effect shows in the file
  // size; HUP and KILL would show as a holder that has stopped running.
  const std::string verbs[] = {"TRUNCATE", "HUP", "KILL"};
  // Stopped, ravir cannot take the lines; the clients give up and close, as dorv does.
  ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
  // Each send must take the whole line even though ravir is stopped, because the socket keeps it
  // queued. The close right after means the peer has already gone by the time ravir reads the
  // line.
  for (int i = 0; i < 3; ++i) {
    const int fd = ConnectTo(dir.File("s"));
    ASSERT_GE(fd, 0);
    const std::string line = Request(verbs[i], *held[i]);
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }
  // PING on a fresh connection proves ravir runs again. The 500 ms sleep after it gives the three
  // queued lines time to be read and refused before the checks.
  ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);
  EXPECT_EQ(Exchange(dir.File("s"), "PING\n"), "{\"type\":\"pong\",\"ok\":true}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(verbs[i]);
    // A running holder and an unchanged 1 MiB size together show that no truncation and no signal
    // took place.
    EXPECT_TRUE(held[i]->holder->Running());
    EXPECT_EQ(StatOfFd(held[i]->holder->pid(), held[i]->fd).st_size, kMiB);
  }
  daemon.Stop();
  // The log line proves the three requests were read and then refused. Without it, the test could
  // not tell a refusal from lines that were simply never read.
  EXPECT_NE(daemon.Log().find("not run: the client has gone"), std::string::npos) << daemon.Log();
}

// A client that shuts only its write side after the request still gets a reply. Seeing end-of-file
// on the read must therefore not count as a gone client, and the file is truncated from 1 MiB to
// 0.
TEST(ActionGuard, AHalfClosedClientIsStillServed) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  HeldFile held(dir, "f", kMiB);
  const int fd = ConnectTo(dir.File("s"));
  const std::string line = Request("TRUNCATE", held);
  ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  ::shutdown(fd, SHUT_WR);  // as socat and nc -N do
  const std::string reply = ReadAll(fd);
  ::close(fd);
  EXPECT_TRUE(IsOk(reply)) << reply;
  EXPECT_EQ(StatOfFd(held.holder->pid(), held.fd).st_size, 0);
}

// Calls the library directly, with a ConnectionGuard that started 4100 ms ago. That is just past
// the 4-second limit named in the expected error. pair[1] is still open, so the deadline alone is
// what triggers the refusal.
TEST(ActionGuard, ARequestOlderThanItsDeadlineIsRefusedUntouched) {
  TempDir dir;
  HeldFile held(dir, "f", kMiB);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto long_ago = std::chrono::steady_clock::now() - std::chrono::milliseconds(4100);
  const ConnectionGuard late(pair[0], long_ago);
  auto freed = TruncateHiddenFile(held.holder->pid(), held.fd, {}, late);
  ASSERT_FALSE(freed);
  EXPECT_NE(freed.error().find("waited more than 4 seconds"), std::string::npos) << freed.error();
  auto sent = SignalHolder(held.holder->pid(), SIGKILL, {}, late);
  ASSERT_FALSE(sent);
  // TruncateHiddenFile and SignalHolder refuse with identical text. Neither touches anything: the
  // size stays at 1 MiB and the holder keeps running.
  EXPECT_EQ(sent.error(), freed.error());
  EXPECT_EQ(StatOfFd(held.holder->pid(), held.fd).st_size, kMiB);
  EXPECT_TRUE(held.holder->Running());

  // Gone both ways is gone; the same socket with the deadline ahead.
  ::close(pair[1]);
  // With pair[1] closed, pair[0] has lost its peer. The start time is now, so the deadline is far
  // ahead and the refusal comes from the gone client alone.
  auto gone = SignalHolder(held.holder->pid(), SIGKILL, {}, ConnectionGuard(pair[0], std::chrono::steady_clock::now()));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "not run: the client has gone");
  ::close(pair[0]);
  EXPECT_TRUE(held.holder->Running());
}

// 5000 clients each send SCAN and close at once. Afterwards both a PING and the daemon's Stop must
// finish within kPromptly. The fd limit is raised before the daemon starts.
TEST(ActionGuard, ThousandsOfScansFromGoneClientsDelayNothing) {
  RaiseFdLimit(16384);
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  for (int i = 0; i < 5000; ++i) {
    const int fd = ConnectTo(dir.File("s"));
    ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
    (void)!::send(fd, "SCAN 0 0\n", 9, MSG_NOSIGNAL);
    ::close(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(dir.File("s"), "PING\n"), "{\"type\":\"pong\",\"ok\":true}\n");
  const auto ping = std::chrono::steady_clock::now() - start;
  // The timing is printed for information only; the check is the EXPECT_LT that follows.
  std::printf("PING after 5000 gone SCAN clients: %.1f ms\n", std::chrono::duration<double, std::milli>(ping).count());
  EXPECT_LT(ping, test_support::kPromptly);
  const auto stop_start = std::chrono::steady_clock::now();
  // Stop must return 0 quickly, so leftover scans from gone clients may not hold up shutdown.
  EXPECT_EQ(daemon.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, test_support::kPromptly);
}

// The fixture skips the test unless it runs as root. FileIdOfFd opens the holder's file through
// its /proc fd link and returns FileIdOf's identity string, or "?" when FileIdOf gives no value.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: pid reuse and other processes' files";
  }
  static std::string FileIdOfFd(pid_t pid, int fd) {
    // Opening the /proc fd link reaches the very file the holder has open, even though that file
    // has no name left.
    const int opened = ::open(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    auto id = FileIdOf(opened);
    ::close(opened);
    return id.value_or("?");
  }
};

// A holder that keeps a deleted file as fd 50 and, told so through a pipe, replaces it by another
// deleted file of twice the size; A is closed first so B may get A's inode number.
TEST_F(Identity, TruncateRefusesAnFdThatNowHoldsAnotherFile) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  // go lets the parent tell the child to swap files. Through done the child reports 'r' once A is
  // in place as fd 50 and 's' once B has replaced it.
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const std::string a = dir.File("A.log"), b = dir.File("B.db-tmp");
  ForkedChild holder([&] {
    // Each file is unlinked before dup2, so fd 50 holds a deleted file in both phases. Only the
    // file behind fd 50 changes; the process does not.
    const int fa = MakeFile(a, O_CREAT | O_RDWR, kMiB);
    ::unlink(a.c_str());
    ::dup2(fa, 50);
    ::close(fa);
    (void)!::write(done[1], "r", 1);
    char c;
    (void)!::read(go[0], &c, 1);
    ::close(50);
    const int fb = MakeFile(b, O_CREAT | O_RDWR, 2 * kMiB);
    ::unlink(b.c_str());
    ::dup2(fb, 50);
    ::close(fb);
    (void)!::write(done[1], "s", 1);
    ::pause();
  });
  char c;
  // The parent waits for 'r' before reading A's id and the process start time. The request sent
  // later then carries exactly what a scan would have shown before the swap.
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  const std::string pid = std::to_string(holder.pid());
  const std::string shown_id = FileIdOfFd(holder.pid(), 50);
  const auto start = ProcessStartTime(holder.pid());
  ASSERT_TRUE(start);
  // The child is told to swap, and the parent waits for 's' so that fd 50 is B before any request
  // goes out.
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  std::printf("A was %s, B is %s\n", shown_id.c_str(), FileIdOfFd(holder.pid(), 50).c_str());

  // The pid and start time still match, but the file id is A's while fd 50 now holds B. The
  // request is refused with "rescan", and B keeps its 2 MiB.
  const std::string stale = Exchange(dir.File("s"), "TRUNCATE " + pid + " 50 " + shown_id + " " + std::to_string(*start) + "\n");
  EXPECT_EQ(stale, "{\"type\":\"error\",\"ok\":false,\"message\":\"fd 50 of process " + pid +
                       " now holds another file; rescan\"}\n");
  EXPECT_EQ(StatOfFd(holder.pid(), 50).st_size, 2 * kMiB);

  // The same request with B's current id succeeds and empties the file. The earlier refusal was
  // therefore caused by the stale file id alone.
  const std::string current = Exchange(dir.File("s"), "TRUNCATE " + pid + " 50 " + FileIdOfFd(holder.pid(), 50) + " " + std::to_string(*start) + "\n");
  EXPECT_TRUE(IsOk(current)) << current;
  EXPECT_EQ(StatOfFd(holder.pid(), 50).st_size, 0);
}

// Starts a holder of a deleted file as fd 50 that gets the pid want (by ns_last_pid); retries
// while other processes take the number first.
std::unique_ptr<Holder> HolderWithPid(const TempDir& dir, pid_t want) {
  // Each attempt makes a fresh deleted 1 MiB file as fd 50 and writes want - 1 to ns_last_pid, so
  // the next new pid is want unless another process takes it first. After 50 misses the function
  // gives nullptr.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = MakeFile(dir.File("new"), O_CREAT | O_RDWR, kMiB);
    ::unlink(dir.File("new").c_str());
    ::dup2(fd, 50);
    ::fcntl(50, F_SETFD, FD_CLOEXEC);
    ::close(fd);
    // The temporary ofstream writes and closes at the end of this statement, before the Holder
    // forks. Writing ns_last_pid needs root, which the fixture ensures.
    std::ofstream(("/proc/sys/kernel/ns_last_pid")) << want - 1;
    auto holder = std::make_unique<Holder>(std::vector<int>{50});
    ::close(50);
    // A holder that got a different pid is destroyed by its unique_ptr when the iteration ends.
    if (holder->pid() == want) return holder;
  }
  return nullptr;
}

// The first holder's pid, start time and file id are recorded. That holder then goes out of scope,
// and a new holder is made to take the same pid. Every verb sent with the old start time must be
// refused with the same "no longer the process shown" reply.
TEST_F(Identity, TruncateAndKillRefuseAReusedPid) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  pid_t old_pid;
  uint64_t old_start;
  std::string old_id;
  {
    const int fd = MakeFile(dir.File("old"), O_CREAT | O_RDWR, kMiB);
    ::unlink(dir.File("old").c_str());
    ::dup2(fd, 50);
    ::fcntl(50, F_SETFD, FD_CLOEXEC);
    ::close(fd);
    // old lives only inside this block; it goes out of scope at the closing brace, before
    // HolderWithPid seeks its pid again.
    Holder old({50});
    ::close(50);
    old_pid = old.pid();
    old_start = ProcessStartTime(old_pid).value_or(0);
    old_id = FileIdOfFd(old_pid, 50);
  }
  // Start times count clock ticks (10 ms): a pid reused within the same tick would look the same,
  // and no user confirms a question that fast after the scan that showed it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto reused = HolderWithPid(dir, old_pid);
  // If no attempt got the old pid, the test stops here, because the check that follows would mean
  // nothing.
  ASSERT_TRUE(reused) << "could not get pid " << old_pid << " again";
  const std::string pid = std::to_string(old_pid);
  const std::string no_longer =
      "{\"type\":\"error\",\"ok\":false,\"message\":\"process " + pid + " is no longer the process shown; rescan\"}\n";
  EXPECT_EQ(Exchange(dir.File("s"), "TRUNCATE " + pid + " 50 " + old_id + " " + std::to_string(old_start) + "\n"), no_longer);
  EXPECT_EQ(Exchange(dir.File("s"), "KILL " + pid + " " + std::to_string(old_start) + "\n"), no_longer);
  EXPECT_EQ(Exchange(dir.File("s"), "HUP " + pid + " " + std::to_string(old_start) + "\n"), no_longer);
  EXPECT_TRUE(reused->Running());
  // The new holder's file still has its 1 MiB, so even the TRUNCATE carrying the old file id left
  // it alone.
  EXPECT_EQ(StatOfFd(old_pid, 50).st_size, kMiB);

  // With the new process's own start time and file id, TRUNCATE and KILL are both accepted.
  const uint64_t new_start = ProcessStartTime(old_pid).value_or(0);
  EXPECT_TRUE(IsOk(Exchange(dir.File("s"), "TRUNCATE " + pid + " 50 " + FileIdOfFd(old_pid, 50) + " " + std::to_string(new_start) + "\n")));
  EXPECT_EQ(StatOfFd(old_pid, 50).st_size, 0);
  EXPECT_EQ(Exchange(dir.File("s"), "KILL " + pid + " " + std::to_string(new_start) + "\n"), "{\"type\":\"ok\",\"ok\":true}\n");
  // The loop polls every 10 ms, up to 1000 times (10 s in all), for the killed holder to be gone.
  for (int i = 0; i < 1000 && reused->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(reused->Running());
}

// A 256 KiB memfd (256 << 10 = 262144 bytes) is held by a holder. TRUNCATE must fail with an error
// naming memfd, and the size must stay the same. HUP and KILL are refused because a memfd does not
// count as a deleted file.
TEST(HiddenFileRule, MemoryIsNeverTruncatedNorCountsAsAHeldFile) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  const int memfd = ::memfd_create("buffer", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  const std::string bytes(256 << 10, 'm');
  ASSERT_EQ(::write(memfd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  Holder holder({memfd});
  ::close(memfd);
  const std::string pid = std::to_string(holder.pid());
  // The memfd's number in this process is used as the fd in the holder, the same way HeldFile's fd
  // is used.
  const std::string truncated = Exchange(dir.File("s"), "TRUNCATE " + pid + " " + std::to_string(memfd) + "\n");
  EXPECT_NE(truncated.find("\"type\":\"error\""), std::string::npos) << truncated;
  EXPECT_NE(truncated.find("memfd"), std::string::npos) << truncated;
  EXPECT_EQ(StatOfFd(holder.pid(), memfd).st_size, 256 << 10);
  for (const std::string& verb : {std::string("HUP "), std::string("KILL ")}) {
    EXPECT_EQ(Exchange(dir.File("s"), verb + pid + "\n"),
              "{\"type\":\"error\",\"ok\":false,\"message\":\"refusing to signal process " + pid +
                  ": it holds no deleted file\"}\n");
  }
  EXPECT_TRUE(holder.Running());
}

TEST(SelfProtection, RavirNeverActsOnItself) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  const std::string pid = std::to_string(daemon.pid());
  // Each of the four verbs, STREAM included, is refused with the same text when aimed at ravir's
  // own pid.
  for (const std::string& request : {"TRUNCATE " + pid + " 2", "HUP " + pid, "KILL " + pid, "STREAM " + pid + " 2"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(Exchange(dir.File("s"), request + "\n"),
              "{\"type\":\"error\",\"ok\":false,\"message\":\"refusing to act on pid " + pid +
                  ": it is ravir itself\"}\n");
  }
  // SIGHUP from outside is no stop either.
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  // The sleep gives ravir 200 ms to handle the SIGHUP before the PING checks that it is still
  // serving.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Exchange(dir.File("s"), "PING\n"), "{\"type\":\"pong\",\"ok\":true}\n");
  EXPECT_EQ(daemon.Stop(), 0);
  // Stop returns 0 and the log names SIGHUP, so the signal was received without stopping ravir.
  EXPECT_NE(daemon.Log().find("SIGHUP"), std::string::npos) << daemon.Log();
}

// The main thread exits (as pthread_exit does) while another thread lives: /proc/PID/fd is then empty.
TEST(LeaderExited, TruncateAndHupReadTheFdTableThroughALiveThread) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  // The file is made and unlinked before the fork, so the child inherits it at the same number.
  // The parent closes its copy after the fork, which leaves the child as the only holder.
  const int fd = MakeFile(dir.File("f"), O_CREAT | O_RDWR, kMiB);
  ::unlink(dir.File("f").c_str());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  ForkedChild holder([&] {
    pthread_t t;
    ::pthread_create(&t, nullptr, [](void*) -> void* { for (;;) ::pause(); }, nullptr);
    (void)!::write(ready[1], "r", 1);
    ::syscall(SYS_exit, 0);  // this thread alone, with no unwinding through the test's frames
  });
  ::close(fd);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const std::string fd_dir = "/proc/" + std::to_string(holder.pid()) + "/fd/" + std::to_string(fd);
  // The loop polls up to 500 times at 10 ms (5 s) until the fd entry is gone, which shows the
  // exited leader no longer exposes the fd table.
  for (int i = 0; i < 500 && ::access(fd_dir.c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(::access(fd_dir.c_str(), F_OK), 0) << "the main thread did not exit";
  const std::string pid = std::to_string(holder.pid());
  const std::string truncated = Exchange(dir.File("s"), "TRUNCATE " + pid + " " + std::to_string(fd) + "\n");
  EXPECT_TRUE(IsOk(truncated)) << truncated;
  EXPECT_EQ(Exchange(dir.File("s"), "HUP " + pid + "\n"), "{\"type\":\"ok\",\"ok\":true}\n");
  // A SIGHUP exit status shows that HUP reached the whole process, even though the leader thread
  // was gone.
  const int status = holder.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
}

}  // namespace
}  // namespace ravir
