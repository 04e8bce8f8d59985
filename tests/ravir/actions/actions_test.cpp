// TRUNCATE, HUP and KILL against real holders: what is done, and what is refused untouched.
#include "ravir/actions/actions.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "ravir/engine/proc/scan.h"
#include "tests/support/held_files.h"
#include "tests/support/temp_dir.h"

namespace ravir {
namespace {

using namespace test_support;

// Freed bytes are st_blocks × 512, since st_blocks counts 512-byte units; a fully allocated 1 MiB
// would be 2048 blocks, or 1048576 bytes. The inode stays the same, so the file was emptied in
// place rather than replaced.
TEST(Truncate, FreesTheSpaceAndTheHolderKeepsRunning) {
  TempDir dir;
  const int fd = MakeFile(dir.File("big"), O_CREAT | O_RDWR, 1 << 20);
  ::unlink(dir.File("big").c_str());
  Holder holder({fd});
  ::close(fd);
  const struct stat before = StatOfFd(holder.pid(), fd);
  ASSERT_GT(before.st_blocks, 0);

  // Empty identity words skip the file-id and start-time checks, and NoGuard sets no client
  // deadline.
  auto freed = TruncateHiddenFile(holder.pid(), fd, {}, NoGuard{});
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(*freed, before.st_blocks * 512);
  const struct stat after = StatOfFd(holder.pid(), fd);
  EXPECT_EQ(after.st_blocks, 0);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(holder.Running());
}

// Four refusals are checked, each by a fragment of its error: a file that was never unlinked, a
// deleted file that the test maps, a pipe, and fd 999, which is not open. For the fds that exist,
// size and blocks must come out unchanged.
TEST(Truncate, RefusesAndLeavesTheFileUntouched) {
  TempDir dir;
  const int linked = MakeFile(dir.File("linked"), O_CREAT | O_RDWR, 4096);
  const int mapped = MakeFile(dir.File("mapped"), O_CREAT | O_RDWR, 4096);
  ::unlink(dir.File("mapped").c_str());
  // Mapped by the test itself: a process other than the holder counts too.
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mapped, 0);
  ASSERT_NE(map, MAP_FAILED);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Holder holder({linked, mapped, pipe_fds[0]});
  // The write end of the pipe is closed here as well, so each of these files stays open only in
  // the holder.
  for (int fd : {linked, mapped, pipe_fds[0], pipe_fds[1]}) ::close(fd);

  struct Case {
    int fd;
    std::string error_part;
  };
  const Case cases[] = {
      {linked, "the file is not deleted"},
      {mapped, "memory-mapped"},
      {pipe_fds[0], "is not a regular file"},
      {999, "has no fd 999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_part);
    // fd 999 is not open in the holder, so no stat is taken for it before or after.
    const bool exists = c.fd != 999;
    struct stat before {};
    if (exists) before = StatOfFd(holder.pid(), c.fd);
    auto freed = TruncateHiddenFile(holder.pid(), c.fd, {}, NoGuard{});
    ASSERT_FALSE(freed);
    EXPECT_NE(freed.error().find(c.error_part), std::string::npos) << freed.error();
    if (exists) {
      const struct stat after = StatOfFd(holder.pid(), c.fd);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_blocks, before.st_blocks);
    }
  }
  ::munmap(map, 4096);
  EXPECT_TRUE(holder.Running());
}

// stat follows a /proc fd link to the file itself. The function returns -1 on failure, so a
// missing entry can never equal an expected size.
off_t SizeAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A thread that unshared its fd table holds fd 50 and 51 as other files than the leader does:
// the leader's 50 is a deleted file too, its 51 a pipe.
TEST(Truncate, FindsTheFdInTheTableOfAThreadWithItsOwn) {
  // In the child, the leader's fd 50 is a deleted 1 MiB file and its fd 51 a pipe. The thread then
  // makes its own fd 50 a deleted 2 MiB file and its fd 51 a deleted 3 MiB file. report carries
  // the thread's tid back to the test.
  TempDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const std::string leader_file = dir.File("leader"), thread_file = dir.File("thread"), thread_file2 = dir.File("thread2");
  ForkedChild holder([&] {
    const int l = MakeFile(leader_file, O_CREAT | O_RDWR, 1 << 20);
    ::unlink(leader_file.c_str());
    ::dup2(l, 50);
    int p[2];
    if (::pipe(p) != 0) ::_exit(2);
    ::dup2(p[0], 51);
    std::thread t([&] {
      // unshare(CLONE_FILES) gives the thread its own copy of the fd table, so the dup2 calls
      // after it change only the thread's fds. The exit codes 2 and 3 mark setup failures.
      if (::unshare(CLONE_FILES) != 0) ::_exit(3);
      const int f = MakeFile(thread_file, O_CREAT | O_RDWR, 2 << 20);
      ::unlink(thread_file.c_str());
      ::dup2(f, 50);
      const int g = MakeFile(thread_file2, O_CREAT | O_RDWR, 3 << 20);
      ::unlink(thread_file2.c_str());
      ::dup2(g, 51);
      const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
      (void)!::write(report[1], &tid, sizeof tid);
      for (;;) ::pause();
    });
    for (;;) ::pause();
  });
  pid_t tid = 0;
  ASSERT_EQ(::read(report[0], &tid, sizeof tid), static_cast<ssize_t>(sizeof tid));
  const pid_t pid = holder.pid();
  const std::string leader_50 = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/fd/50";
  const std::string thread_fd = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/fd/";
  // The scan gives each entry a tid, which is how the two fd 50 files are told apart: tid == pid
  // is the leader's entry, tid == tid the thread's.
  auto scan = ScanHiddenFilesWith(EngineKind::kProc, INT64_MIN, pid);
  ASSERT_TRUE(scan) << scan.error();
  std::string leader_id, thread_id;
  for (const auto& f : scan->files) {
    if (f.fd == 50 && f.tid == pid) leader_id = f.file_id;
    if (f.fd == 50 && f.tid == tid) thread_id = f.file_id;
  }
  ASSERT_FALSE(leader_id.empty());
  ASSERT_FALSE(thread_id.empty());
  ASSERT_NE(leader_id, thread_id);

  // A made-up id matches neither fd 50, so the request is refused and both files keep their sizes.
  auto other = TruncateHiddenFile(pid, 50, {"1:2:b3.4", std::nullopt}, NoGuard{});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("now holds another file"), std::string::npos) << other.error();
  EXPECT_EQ(SizeAt(leader_50), 1 << 20);
  EXPECT_EQ(SizeAt(thread_fd + "50"), 2 << 20);

  // The thread's id empties only the thread's fd 50; the leader's file stays at 1 MiB. The
  // leader's id then empties the leader's.
  auto freed = TruncateHiddenFile(pid, 50, {thread_id, std::nullopt}, NoGuard{});
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(SizeAt(thread_fd + "50"), 0);
  EXPECT_EQ(SizeAt(leader_50), 1 << 20) << "the leader's fd 50 is another file";

  freed = TruncateHiddenFile(pid, 50, {leader_id, std::nullopt}, NoGuard{});
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(SizeAt(leader_50), 0);

  // Without identity words: the fd SCAN lists, not the leader's pipe at that number.
  freed = TruncateHiddenFile(pid, 51, {}, NoGuard{});
  ASSERT_TRUE(freed) << freed.error();
  // fd 51 in the thread, the deleted 3 MiB file, is the one emptied.
  EXPECT_EQ(SizeAt(thread_fd + "51"), 0);
  EXPECT_TRUE(holder.Running());
}

TEST(Signal, ReachesAHolderOfADeletedFile) {
  TempDir dir;
  // Each signal gets a fresh holder, because the first signal ends the one before it.
  for (int sig : {SIGHUP, SIGKILL}) {
    SCOPED_TRACE(sig);
    const int fd = MakeFile(dir.File("held"), O_CREAT | O_RDWR, 10);
    ::unlink(dir.File("held").c_str());
    Holder holder({fd});
    ::close(fd);
    auto sent = SignalHolder(holder.pid(), sig, {}, NoGuard{});
    ASSERT_TRUE(sent) << sent.error();
    const int status = holder.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

// A process holding only a linked file is refused for both signals. A pid that was reaped is
// reported as no process at all.
TEST(Signal, RefusedForAProcessWithoutDeletedFiles) {
  TempDir dir;
  const int linked = MakeFile(dir.File("linked"), O_CREAT | O_RDWR, 10);
  Holder holder({linked});
  ::close(linked);
  for (int sig : {SIGHUP, SIGKILL}) {
    auto sent = SignalHolder(holder.pid(), sig, {}, NoGuard{});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "refusing to signal process " + std::to_string(holder.pid()) +
                                ": it holds no deleted file");
  }
  EXPECT_TRUE(holder.Running());

  // The child exits at once and is reaped, so its pid names no process unless the system reuses
  // it.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto sent = SignalHolder(gone, SIGKILL, {}, NoGuard{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "no process with pid " + std::to_string(gone));
}

}  // namespace
}  // namespace ravir
