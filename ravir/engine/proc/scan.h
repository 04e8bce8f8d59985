// SCAN: finding the deleted regular files that live processes still hold open or mapped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravir/engine/engine.h"

namespace ravir {

// What a reply says about the process that holds a file; one per process, shared by its entries.
struct HolderInfo {
  std::string comm;
  std::string cmdline;  // NULs as blanks, at most kMaxCmdlineBytes
  uint64_t start_time = 0;  // field 22 of /proc/PID/stat
  std::string sighup;       // "caught", "ignored" or "default"
};

// One fd (or, with fd -1, the mappings) of one process that holds a deleted regular file.
struct HiddenFile {
  int pid = 0;
  int tid = 0;  // the thread whose fd table holds fd (the leader unless it exited or unshared)
  int fd = 0;   // -1: held only through memory mappings
  std::string mode;  // "r", "w" or "rw", with "a" appended for O_APPEND; "mem" for a mapping
  int64_t size = 0;
  uint32_t uid = 0;
  std::string user;
  std::string path;  // where the file was, without " (deleted)"
  uint64_t inode = 0;
  uint32_t dev_major = 0;
  uint32_t dev_minor = 0;
  int64_t mtime = 0;
  int64_t allocated = 0;  // st_blocks * 512
  dev_t dev = 0;
  std::string file_id;  // FileIdOf the file
  std::shared_ptr<const HolderInfo> holder;
};

struct ScanResult {
  std::vector<HiddenFile> files;  // allocated bytes descending, then size, then pid, then fd
  int64_t total_bytes = 0;        // allocated bytes of the distinct files listed
};

// Beyond this many entries a scan fails instead of growing without bound.
inline constexpr size_t kMaxScanEntries = 1'000'000;

// Scans every process (pid 0) or one with the engine started (ActiveEngine); files smaller than
// min_size are left out. Processes and fds that vanish or refuse access are skipped; a named pid
// that is no process is an error.
std::expected<ScanResult, std::string> ScanHiddenFiles(int64_t min_size, int pid);

// The same with a given engine (tests run both). The BPF engine must be usable
// (BpfEngineUsable); threads > 1 splits the /proc walk between that many threads.
std::expected<ScanResult, std::string> ScanHiddenFilesWith(EngineKind engine, int64_t min_size,
                                                           int pid, int threads = 2);

// The files of a scan result at least min_size long, in the same order, with their own total.
ScanResult SelectBySize(const ScanResult& all, int64_t min_size);

// The entry lines and the end line of a SCAN reply.
std::string FormatScanReply(const ScanResult& result);

// Writes the SCAN reply for the files of a shared result at least min_size long, a few lines at
// a time as the client takes them: clients taking the same big reply then share one result and
// hold a small buffer each, never a formatted copy of the whole reply.
class ScanReplyWriter {
 public:
  ScanReplyWriter(std::shared_ptr<const ScanResult> result, int64_t min_size);
  // Appends whole lines to out until it holds at least budget bytes or the reply is complete;
  // false once nothing is left (the end line was appended before).
  bool Append(std::string& out, size_t budget);

 private:
  std::shared_ptr<const ScanResult> result_;
  int64_t min_size_;
  int64_t total_bytes_;
  size_t next_ = 0;
  bool ended_ = false;
};

}  // namespace ravir
