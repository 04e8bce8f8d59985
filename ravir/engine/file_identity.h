// What names an open file and a process beyond numbers the kernel reuses: the file_id and
// start_time a scan reports and an action compares, computed one way for both.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ravir {

// "<dev>:<ino>[:b<birth>][:g<generation>]" in hexadecimal, or "<dev>:<ino>:-" with neither, for
// the file open as fd (one of the daemon's own descriptors): statx's birth time where the
// filesystem keeps one and the inode generation where it has one, so a re-used inode number on
// the same device still differs. At most 56 bytes.
std::expected<std::string, std::string> FileIdOf(int fd);

// The generation part of FileIdOf: where the filesystem keeps one (FS_IOC_GETVERSION).
// kUnsupported when the filesystem has none, so no file on that device will show one.
struct InodeGeneration {
  enum class Kind { kKnown, kUnsupported, kUnreadable } kind;
  unsigned value = 0;
};
InodeGeneration GenerationOf(int fd);

// FileIdOf from a statx that asked for at least STATX_INO and STATX_BTIME, and the file's
// generation where it has one: a scan that stats by path makes the same id as an action that
// holds the file.
std::string FormatFileId(const struct statx& sx, std::optional<unsigned> generation);

// Field 22 of /proc/PID/stat: clock ticks from boot to the process's start.
std::expected<uint64_t, std::string> ProcessStartTime(int pid);

// "caught", "ignored" or "default" from SigCgt and SigIgn in /proc/PID/status.
std::expected<std::string, std::string> SighupDisposition(int pid);

}  // namespace ravir
