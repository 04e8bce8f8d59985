// The one rule of what counts as a hidden file: what SCAN lists and what TRUNCATE, HUP and KILL
// accept, decided in one place so the two can never disagree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

namespace ravir {

enum class HiddenFileVerdict {
  kHidden,          // a deleted regular file on a real filesystem: listed, and acted on
  kNotRegular,      // a directory, FIFO, socket, device, ...
  kLinked,          // it still has a name (link count above 0)
  kKernelInternal,  // memory, not disk: memfd, SysV or anonymous shared memory, hugetlb memfd
  kNoPath,          // the kernel names no deleted path for it (anon_inode:, pipe:, socket:, ...)
};

// link is the kernel's text for the open file: the target of /proc/PID/fd/N, or the path column
// of a /proc/PID/maps line. st is the stat of that same open file (fstat through the fd, or of
// /proc/PID/map_files/RANGE). Cheap: no system call after the first use.
HiddenFileVerdict JudgeHiddenFile(std::string_view link, const struct stat& st);

inline bool IsHiddenFile(std::string_view link, const struct stat& st) {
  return JudgeHiddenFile(link, st) == HiddenFileVerdict::kHidden;
}

// Whether dev is the device of one of the kernel's internal memory mounts (learnt once by making
// a memfd of each kind and looking at its device).
bool IsKernelInternalDevice(dev_t dev);

}  // namespace ravir
