// SCAN and the actions judge a held file by the same rule: what one lists the others accept.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "ravir/actions/actions.h"
#include "ravir/actions/holder_process.h"
#include "ravir/engine/engine.h"
#include "ravir/engine/proc/scan.h"
#include "tests/support/held_files.h"
#include "tests/support/temp_dir.h"

namespace ravir {
namespace {

using namespace test_support;

// An fd holding 64 KiB of memory-backed or disk-backed bytes; -1 when this kernel cannot make one.
int Filled(int fd) {
  if (fd < 0) return -1;
  const std::string bytes(64 << 10, 'z');
  // Writes 65536 bytes. If the write falls short or fails, ftruncate sets the size instead,
  // without writing any data.
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    (void)!::ftruncate(fd, 64 << 10);  // hugetlb and secret memory take no write(2)
  }
  return fd;
}

// A SysV segment reopened through its mapping: the fd names the segment's file on the shm mount.
int SysvSegment() {
  const int id = ::shmget(IPC_PRIVATE, 64 << 10, IPC_CREAT | 0600);
  if (id < 0) return -1;
  void* at = ::shmat(id, nullptr, 0);
  ::shmctl(id, IPC_RMID, nullptr);
  if (at == reinterpret_cast<void*>(-1)) return -1;
  char range[64];
  // For example, a segment attached at 0x7f0000000000 gives
  // "/proc/self/map_files/7f0000000000-7f0000010000".
  std::snprintf(range, sizeof range, "/proc/self/map_files/%lx-%lx", reinterpret_cast<unsigned long>(at),
                reinterpret_cast<unsigned long>(at) + (64 << 10));
  const int fd = ::open(range, O_RDWR | O_CLOEXEC);
  ::shmdt(at);
  return fd;
}

// make returns -1 when this machine cannot create the case. hidden is the verdict expected from
// the scan, the holder check and truncation alike.
struct Case {
  const char* what;
  std::function<int(const TempDir&)> make;
  bool hidden;
};

TEST(HiddenFileRule, ScanListsExactlyWhatTheActionsAccept) {
  const Case cases[] = {
      {"deleted file on disk",
       [](const TempDir& d) {
         const int fd = MakeFile(d.File("gone"), O_CREAT | O_RDWR, 64 << 10);
         ::unlink(d.File("gone").c_str());
         return fd;
       },
       true},
      {"O_TMPFILE file", [](const TempDir& d) { return Filled(::open(d.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)); }, true},
      {"deleted file in /dev/shm",
       [](const TempDir&) {
         const std::string path = "/dev/shm/ravir-rule-" + std::to_string(::getpid());
         const int fd = Filled(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
         ::unlink(path.c_str());
         return fd;
       },
       true},
      {"memfd", [](const TempDir&) { return Filled(::memfd_create("rule", MFD_CLOEXEC)); }, false},
      {"hugetlb memfd", [](const TempDir&) { return Filled(::memfd_create("rule", MFD_CLOEXEC | MFD_HUGETLB)); }, false},
#ifdef SYS_memfd_secret
      {"secret memory", [](const TempDir&) { return Filled(static_cast<int>(::syscall(SYS_memfd_secret, FD_CLOEXEC))); }, false},
#endif
      {"SysV shared memory", [](const TempDir&) { return SysvSegment(); }, false},
      {"pidfd", [](const TempDir&) { return static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)); }, false},
  };
  // The /proc engine always runs. The BPF engine is added only where it can load here.
  std::vector<EngineKind> engines{EngineKind::kProc};
  if (BpfEngineUsable()) engines.push_back(EngineKind::kBpf);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const int fd = c.make(dir);
    // A case this kernel cannot create is reported and skipped, not counted as a failure.
    if (fd < 0) {
      std::printf("%s: not offered here, skipped\n", c.what);
      continue;
    }
    // The holder keeps the descriptor, and once the test closes its copy, only the holder holds
    // it. The scan must report it under the same number, since entries are matched by f.fd.
    Holder holder({fd});
    ::close(fd);
    for (EngineKind engine : engines) {
      SCOPED_TRACE(engine == EngineKind::kBpf ? "bpf engine" : "proc engine");
      // INT64_MIN as the minimum size lets no entry be dropped for its size, and the scan covers
      // only the holder.
      auto scan = ScanHiddenFilesWith(engine, INT64_MIN, holder.pid());
      ASSERT_TRUE(scan) << scan.error();
      bool listed = false;
      for (const auto& f : scan->files) listed = listed || f.fd == fd;
      EXPECT_EQ(listed, c.hidden);
    }
    // The holder check must reach the same verdict as the scan for each case.
    auto holds = HolderHasHiddenFile(holder.pid());
    ASSERT_TRUE(holds) << holds.error();
    EXPECT_EQ(*holds, c.hidden) << "HUP and KILL";
    // Truncation must succeed exactly for the hidden cases. The message shows the error when it
    // does not.
    auto truncated = TruncateHiddenFile(holder.pid(), fd, {}, NoGuard{});
    EXPECT_EQ(truncated.has_value(), c.hidden) << (truncated ? "truncated" : truncated.error());
  }
}

}  // namespace
}  // namespace ravir
