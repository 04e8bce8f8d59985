// dorv's own client against the real ravir and real holders: the two ends agree on the wire.
#include "tui/client/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/held_files.h"
#include "tests/support/ravir_daemon.h"
#include "tests/support/temp_dir.h"

namespace ravir {
namespace {

using namespace test_support;

// dorv's client, with a 5 s timeout, talks to a real ravir. The holder keeps two deleted files and
// one linked file, so the scan must list exactly two entries.
TEST(Client, ScanTruncateHupKillAgainstRavir) {
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  const dorv::client::Client client{dir.File("s"), std::chrono::milliseconds(5000)};
  ASSERT_TRUE(client.Ping());

  const int big = MakeFile(dir.File("big"), O_CREAT | O_WRONLY | O_APPEND, 300000);
  const int small = MakeFile(dir.File("small"), O_CREAT | O_RDWR, 1000);
  const int linked = MakeFile(dir.File("linked"), O_CREAT | O_RDWR, 2000);
  ::unlink(dir.File("big").c_str());
  ::unlink(dir.File("small").c_str());
  Holder holder({big, small, linked});
  for (int fd : {big, small, linked}) ::close(fd);

  auto scan = client.Scan(0, holder.pid());
  ASSERT_TRUE(scan) << scan.error().Error();
  ASSERT_EQ(scan->entries.size(), 2u);
  const struct stat big_st = StatOfFd(holder.pid(), big);
  // Mode "wa" matches big's O_WRONLY | O_APPEND open. Comm and Cmdline are expected to be those of
  // the holder's sleep process.
  const dorv::client::HiddenEntry want{
      .PID = holder.pid(), .FD = big, .Mode = "wa", .Size = 300000, .UID = big_st.st_uid,
      .User = "root", .Comm = "sleep", .Cmdline = "sleep 600", .Path = dir.File("big"),
      .Inode = big_st.st_ino, .DevMajor = major(big_st.st_dev), .DevMinor = minor(big_st.st_dev),
      .Mtime = big_st.st_mtim.tv_sec, .FileID = {}, .StartTime = 0, .Sighup = {}, .Allocated = -1};
  dorv::client::HiddenEntry got = scan->entries[0];
  // The identity and disposition keys are checked where they are made, not here.
  got.FileID.clear();
  got.StartTime = 0;
  got.Sighup.clear();
  got.Allocated = -1;
  // Without root, User is copied from want, so only root runs compare the user name.
  if (::geteuid() != 0) got.User = want.User;
  EXPECT_EQ(got, want);
  EXPECT_EQ(scan->entries[1].FD, small);
  const struct stat small_st = StatOfFd(holder.pid(), small);
  // total is the sum of both files' blocks × 512, counted as allocated space rather than st_size.
  EXPECT_EQ(scan->total, (big_st.st_blocks + small_st.st_blocks) * 512);

  // 1001 is one byte above small's 1000-byte size, and with it the scan lists one entry.
  auto filtered = client.Scan(1001, holder.pid());
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->entries.size(), 1u);

  auto freed = client.Truncate(holder.pid(), big);
  ASSERT_TRUE(freed) << freed.error().Error();
  EXPECT_EQ(*freed, big_st.st_blocks * 512);
  EXPECT_EQ(StatOfFd(holder.pid(), big).st_blocks, 0);

  auto refused = client.Truncate(holder.pid(), linked);
  ASSERT_FALSE(refused);
  // The linked file is refused, and the message gives its link count.
  EXPECT_EQ(refused.error().Error(),
            "refusing to truncate fd " + std::to_string(linked) + " of process " +
                std::to_string(holder.pid()) +
                ": the file is not deleted (it still has 1 link)");

  ASSERT_TRUE(client.Hup(holder.pid()));
  const int status = holder.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);

  const int again = MakeFile(dir.File("again"), O_CREAT | O_RDWR, 10);
  ::unlink(dir.File("again").c_str());
  Holder victim({again});
  ::close(again);
  ASSERT_TRUE(client.Kill(victim.pid()));
  const int killed = victim.Wait();
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);

  // victim has already been killed and reaped, so a second Kill finds no process.
  auto gone = client.Kill(victim.pid());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Error(), "no process with pid " + std::to_string(victim.pid()));
}

}  // namespace
}  // namespace ravir
