// TRUNCATE, HUP and KILL against real holders: what is done, and what is refused untouched.
#include "ravir/actions/actions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/ravir/holder.h"

namespace ravir {
namespace {

using testing::Holder;
using testing::MakeFile;
using testing::ScratchDir;
using testing::StatOfFd;

// The freed count is st_blocks × 512. The unchanged inode shows the file was emptied where it is,
// and the holder runs on.
TEST(Truncate, FreesTheSpaceAndTheHolderKeepsRunning) {
  ScratchDir dir;
  const int fd = MakeFile(dir.File("big"), O_CREAT | O_RDWR, 1 << 20);
  ::unlink(dir.File("big").c_str());
  Holder holder({fd});
  ::close(fd);
  const struct stat before = StatOfFd(holder.pid(), fd);
  ASSERT_GT(before.st_blocks, 0);

  // With no identity words and NoGuard, neither the file-id and start-time checks nor a deadline
  // apply.
  auto freed = TruncateHiddenFile(holder.pid(), fd, {}, NoGuard{});
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(*freed, before.st_blocks * 512);
  const struct stat after = StatOfFd(holder.pid(), fd);
  EXPECT_EQ(after.st_blocks, 0);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(holder.Running());
}

// Each case gives the error fragment it must produce. For every fd that exists, size and blocks
// are compared before and after.
TEST(Truncate, RefusesAndLeavesTheFileUntouched) {
  ScratchDir dir;
  const int linked = MakeFile(dir.File("linked"), O_CREAT | O_RDWR, 4096);
  const int mapped = MakeFile(dir.File("mapped"), O_CREAT | O_RDWR, 4096);
  ::unlink(dir.File("mapped").c_str());
  // Mapped by the test itself: a process other than the holder counts too.
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mapped, 0);
  ASSERT_NE(map, MAP_FAILED);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Holder holder({linked, mapped, pipe_fds[0]});
  // Every copy, the pipe's write end included, is closed in the test, so only the holder keeps
  // these files.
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
    // fd 999 is not open in the holder, so it has nothing to stat.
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

TEST(Signal, ReachesAHolderOfADeletedFile) {
  ScratchDir dir;
  // A new holder is made for each signal, since the previous one is ended by its signal.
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

// A holder of only a linked file gets the same refusal for HUP and KILL and keeps running.
TEST(Signal, RefusedForAProcessWithoutDeletedFiles) {
  ScratchDir dir;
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

  // The child exits and is reaped right away, so SignalHolder finds no process with that pid.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto sent = SignalHolder(gone, SIGKILL, {}, NoGuard{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "no process with pid " + std::to_string(gone));
}

}  // namespace
}  // namespace ravir
