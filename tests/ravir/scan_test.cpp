// SCAN against real processes holding real deleted files.
#include "ravir/engine/proc/scan.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "tests/ravir/holder.h"

namespace ravir {
namespace {

using testing::Holder;
using testing::MakeFile;
using testing::ScratchDir;
using testing::StatOfFd;

// Keeps the scan's order while dropping other processes' entries.
std::vector<HiddenFile> OfPid(const ScanResult& r, pid_t pid) {
  std::vector<HiddenFile> out;
  for (const auto& f : r.files) {
    if (f.pid == pid) out.push_back(f);
  }
  return out;
}

TEST(Scan, EveryFieldMatchesTheHeldFile) {
  ScratchDir dir;
  struct Case {
    const char* name;
    int flags;
    off_t size;
    bool foreign_owner;  // given to uid 54321, which has no name (root only)
    const char* mode;
  };
  const Case cases[] = {
      {"read", O_CREAT | O_RDONLY, 5000, false, "r"},
      {"write", O_CREAT | O_WRONLY, 6000, false, "w"},
      {"both", O_CREAT | O_RDWR, 7000, false, "rw"},
      {"append", O_CREAT | O_WRONLY | O_APPEND, 8000, false, "wa"},
      {"rw-append", O_CREAT | O_RDWR | O_APPEND, 9000, false, "rwa"},
      {"nobody-knows", O_CREAT | O_RDWR, 10000, true, "rw"},
  };
  const bool root = ::geteuid() == 0;
  const std::string own_name = ::getpwuid(::geteuid())->pw_name;
  std::vector<int> fds;
  for (const auto& c : cases) {
    // fchown to another uid needs root, so the foreign-owner case is skipped otherwise and five
    // files are expected instead of six.
    if (c.foreign_owner && !root) continue;
    // O_RDONLY files are created writable first, then reopened read-only.
    const int fd = MakeFile(dir.File(c.name), (c.flags & ~O_ACCMODE & ~O_APPEND) | O_RDWR, c.size);
    if (c.foreign_owner) {
      ASSERT_EQ(::fchown(fd, 54321, static_cast<gid_t>(-1)), 0);
    }
    // Opened with the case's own flags minus O_CREAT, so the held access mode and O_APPEND are
    // exactly what the mode string is checked against; O_CLOEXEC keeps it for Holder alone.
    const int held = ::open(dir.File(c.name).c_str(), (c.flags & ~O_CREAT) | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ::close(fd);
    // Unlinking while open leaves a deleted file still held, the kind the scan reports.
    ASSERT_EQ(::unlink(dir.File(c.name).c_str()), 0);
    fds.push_back(held);
  }
  Holder holder(fds);
  // From here on only the holder has these files open.
  for (int fd : fds) ::close(fd);

  // Restricts the scan to the holder's pid, with no size floor.
  auto result = ScanHiddenFiles(0, holder.pid());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->files.size(), fds.size());
  for (const auto& f : result->files) {
    SCOPED_TRACE(f.path);
    const auto it = std::find_if(std::begin(cases), std::end(cases),
                                 [&](const Case& c) { return dir.File(c.name) == f.path; });
    ASSERT_NE(it, std::end(cases));
    // The kernel's own view of the held file, which every field is compared against.
    const struct stat st = StatOfFd(holder.pid(), f.fd);
    EXPECT_EQ(f.pid, holder.pid());
    EXPECT_EQ(f.mode, it->mode);
    EXPECT_EQ(f.size, st.st_size);
    EXPECT_EQ(f.size, it->size);
    EXPECT_EQ(f.uid, st.st_uid);
    // A uid without a passwd entry is reported as its decimal string.
    EXPECT_EQ(f.user, it->foreign_owner ? "54321" : own_name);
    // Holder returns only after exec, so comm and cmdline are sleep's.
    EXPECT_EQ(f.comm, "sleep");
    EXPECT_EQ(f.cmdline, "sleep 600");
    EXPECT_EQ(f.inode, st.st_ino);
    EXPECT_EQ(f.dev_major, major(st.st_dev));
    EXPECT_EQ(f.dev_minor, minor(st.st_dev));
    EXPECT_EQ(f.mtime, st.st_mtim.tv_sec);
    // st_blocks counts 512-byte units.
    EXPECT_EQ(f.allocated, st.st_blocks * 512);
  }
}

TEST(Scan, OrdersBySizeThenPidThenFd) {
  ScratchDir dir;
  std::vector<int> fds;
  // Files f0 to f3 with sizes 100, 300, 200 and 300; both holders get all four.
  for (off_t size : {100, 300, 200, 300}) {
    const std::string path = dir.File("f" + std::to_string(fds.size()));
    fds.push_back(MakeFile(path, O_CREAT | O_RDWR, size));
    ::unlink(path.c_str());
  }
  Holder first(fds), second(fds);
  for (int fd : fds) ::close(fd);

  auto result = ScanHiddenFiles(0, 0);
  ASSERT_TRUE(result) << result.error();
  std::vector<std::tuple<int64_t, int, int>> ours;
  for (const auto& f : result->files) {
    // Other processes may hold deleted files, so only the two holders' entries are compared.
    if (f.pid == first.pid() || f.pid == second.pid()) ours.emplace_back(f.size, f.pid, f.fd);
  }
  const int lo = std::min(first.pid(), second.pid()), hi = std::max(first.pid(), second.pid());
  // Size descends, then pid and fd ascend, so the lower pid's two 300-byte fds, fds[1] and fds[3],
  // come first.
  const std::vector<std::tuple<int64_t, int, int>> want = {
      {300, lo, fds[1]}, {300, lo, fds[3]}, {300, hi, fds[1]}, {300, hi, fds[3]},
      {200, lo, fds[2]}, {200, hi, fds[2]}, {100, lo, fds[0]}, {100, hi, fds[0]},
  };
  EXPECT_EQ(ours, want);
  // The whole list obeys the same order, whoever else holds deleted files right now.
  EXPECT_TRUE(std::is_sorted(result->files.begin(), result->files.end(),
                             [](const HiddenFile& a, const HiddenFile& b) {
                               // Swapping a and b in the size position makes size descend while
                               // pid and fd ascend; is_sorted checks that no entry belongs before
                               // the one preceding it.
                               return std::tie(b.size, a.pid, a.fd) < std::tie(a.size, b.pid, b.fd);
                             }));
}

TEST(Scan, FiltersBySizeAndPid) {
  ScratchDir dir;
  std::vector<int> fds;
  for (off_t size : {100, 200, 300}) {
    const std::string path = dir.File("f" + std::to_string(size));
    fds.push_back(MakeFile(path, O_CREAT | O_RDWR, size));
    ::unlink(path.c_str());
  }
  Holder holder(fds), other(fds);
  for (int fd : fds) ::close(fd);

  struct Case {
    int64_t min;
    std::vector<int64_t> sizes;
  };
  // min is an inclusive lower bound: 200 keeps the 200-byte file, 201 drops it, and a negative min
  // keeps everything.
  const Case cases[] = {
      {0, {300, 200, 100}}, {-5, {300, 200, 100}}, {200, {300, 200}}, {201, {300}}, {301, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min);
    auto result = ScanHiddenFiles(c.min, holder.pid());
    ASSERT_TRUE(result) << result.error();
    std::vector<int64_t> sizes;
    for (const auto& f : result->files) {
      // other holds the same files, so this shows the pid filter excludes it.
      EXPECT_EQ(f.pid, holder.pid());
      sizes.push_back(f.size);
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(Scan, CountsAFileHeldManyTimesOnceInAllocatedBytes) {
  ScratchDir dir;
  // Sparse: 8 MiB long, one block allocated, so size and allocated space differ.
  const int fd = MakeFile(dir.File("shared"), O_CREAT | O_RDWR, 8 << 20, /*sparse=*/true);
  // The dup refers to the same open file, so each holder shows two fds for one inode, and the two
  // holders show four in all.
  const int again = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ::unlink(dir.File("shared").c_str());
  Holder parent({fd, again}), child({fd, again});
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  ::close(again);
  const int64_t allocated = st.st_blocks * 512;
  // Guards that the file really is sparse, since otherwise size and allocation would match and a
  // total counted by size could pass.
  ASSERT_LT(allocated, 8 << 20);

  auto one = ScanHiddenFiles(0, parent.pid());
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->files.size(), 2u);
  // Two entries but one file: total_bytes adds each file once, so it equals the allocation and not
  // twice it.
  EXPECT_EQ(one->total_bytes, allocated);

  auto all = ScanHiddenFiles(0, 0);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(OfPid(*all, parent.pid()).size() + OfPid(*all, child.pid()).size(), 4u);
  // Others may hold deleted files too: the total must be their distinct files plus ours once.
  std::map<std::pair<dev_t, uint64_t>, int64_t> distinct;
  // Keying by device and inode collapses repeated holdings of one file, as total_bytes is expected
  // to count them.
  for (const auto& f : all->files) distinct[{f.dev, f.inode}] = f.allocated;
  int64_t expected = 0;
  for (const auto& [key, bytes] : distinct) expected += bytes;
  EXPECT_EQ(all->total_bytes, expected);
  // All four of our entries fall under one key with the sparse file's allocation.
  EXPECT_EQ(distinct.at({st.st_dev, st.st_ino}), allocated);
}

TEST(Scan, ReportsOnlyDeletedFilesOnDisk) {
  ScratchDir dir;
  const int linked = MakeFile(dir.File("still-linked"), O_CREAT | O_RDWR, 1000);
  // O_TMPFILE makes an unnamed file on the scratch directory's filesystem: held, on disk and
  // without a name.
  const int tmpfile = MakeFile(dir.path(), O_TMPFILE | O_RDWR, 2000);
  const int memfd = ::memfd_create("ravir-test-memfd", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(::ftruncate(memfd, 3000), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Of these only the O_TMPFILE file is expected: the linked file still has a name, the memfd is
  // not on disk, and the pipe is not a file.
  Holder holder({linked, tmpfile, memfd, pipe_fds[0]});
  for (int fd : {linked, tmpfile, memfd, pipe_fds[0], pipe_fds[1]}) ::close(fd);

  auto result = ScanHiddenFiles(0, holder.pid());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->files.size(), 1u);
  EXPECT_EQ(result->files[0].fd, tmpfile);
  EXPECT_EQ(result->files[0].size, 2000);
  // The reported path begins with the directory the unnamed file was made in.
  EXPECT_TRUE(result->files[0].path.starts_with(dir.path() + "/")) << result->files[0].path;
}

TEST(Scan, PidNamingNoProcessIsAnError) {
  const pid_t child = ::fork();
  // The child exits at once and is reaped, so its pid names no process when the scan runs.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  auto result = ScanHiddenFiles(0, child);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no process with pid " + std::to_string(child));
}

}  // namespace
}  // namespace ravir
