// SCAN: finding the deleted regular files that live processes still hold open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ravir {

// One fd of one process that holds a deleted regular file, with the reply's fields.
struct HiddenFile {
  int pid = 0;
  int fd = 0;
  std::string mode;  // "r", "w" or "rw", with "a" appended for O_APPEND
  int64_t size = 0;
  uint32_t uid = 0;
  std::string user;
  std::string comm;
  std::string cmdline;
  std::string path;  // the link target without " (deleted)"
  uint64_t inode = 0;
  uint32_t dev_major = 0;
  uint32_t dev_minor = 0;
  int64_t mtime = 0;
  int64_t allocated = 0;  // st_blocks * 512
  dev_t dev = 0;
};

struct ScanResult {
  std::vector<HiddenFile> files;  // size descending, then pid, then fd
  int64_t total_bytes = 0;        // allocated bytes of the distinct files listed
};

// Beyond this many entries a scan fails instead of growing without bound.
inline constexpr size_t kMaxScanEntries = 1'000'000;

// Scans every process (pid 0) or one; files smaller than min_size are left out. Processes and
// fds that vanish or refuse access are skipped; a named pid that is no process is an error.
// threads > 1 splits the process list between that many threads.
std::expected<ScanResult, std::string> ScanHiddenFiles(int64_t min_size, int pid, int threads = 2);

// The files of a scan result at least min_size long, in the same order, with their own total.
ScanResult SelectBySize(const ScanResult& all, int64_t min_size);

// The entry lines and the end line of a SCAN reply.
std::string FormatScanReply(const ScanResult& result);

// Whether process pid holds at least one deleted regular file (the test SCAN uses).
std::expected<bool, std::string> HoldsHiddenFile(int pid);

}  // namespace ravir
