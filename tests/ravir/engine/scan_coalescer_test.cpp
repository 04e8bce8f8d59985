// Shared full scans: answers stay fresh and filtered per request while walks overlap.
#include "ravir/engine/proc/scan_coalescer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/held_files.h"
#include "tests/support/temp_dir.h"

namespace ravir {
namespace {

using namespace test_support;

TEST(ScanCoalescer, NeverAnswersWithAWalkOlderThanTheRequest) {
  ScanCoalescer scans;
  std::atomic<bool> stop{false};
  // Keep walks in flight all the time, so a request usually arrives during one.
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] {
      while (!stop) ASSERT_TRUE(scans.Scan(0, 0));
    });
  }
  TempDir dir;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const off_t size = 7000 + round;
    const std::string path = dir.File("f" + std::to_string(round));
    const int fd = MakeFile(path, O_CREAT | O_RDWR, size);
    ::unlink(path.c_str());
    Holder holder({fd});
    ::close(fd);

    auto all = scans.Scan(0, 0);
    ASSERT_TRUE(all) << all.error();
    const auto ours = std::count_if(all->files.begin(), all->files.end(),
                                    [&](const HiddenFile& f) { return f.pid == holder.pid(); });
    EXPECT_EQ(ours, 1);

    auto bigger = scans.Scan(size + 1, 0);
    ASSERT_TRUE(bigger) << bigger.error();
    for (const auto& f : bigger->files) {
      EXPECT_NE(f.pid, holder.pid());
      EXPECT_GT(f.size, size);
    }
    int64_t allocated_of_ours = 0;
    for (const auto& f : all->files) {
      if (f.pid == holder.pid()) allocated_of_ours = f.allocated;
    }
    // Our file is the only one between the two filters unless others come and go meanwhile.
    EXPECT_GE(all->total_bytes, allocated_of_ours);
  }
  stop = true;
  for (auto& t : busy) t.join();
}

}  // namespace
}  // namespace ravir
