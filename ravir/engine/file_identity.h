// What names an open file and a process beyond numbers the kernel reuses: the file_id and
// start_time a scan reports and an action compares, computed one way for both.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace ravir {

// "<dev>:<ino>[:b<birth>][:g<generation>]" in hexadecimal, or "<dev>:<ino>:-" with neither, for
// the file open as fd (one of the daemon's own descriptors): statx's birth time where the
// filesystem keeps one and the inode generation where it has one, so a re-used inode number on
// the same device still differs. At most 56 bytes.
std::expected<std::string, std::string> FileIdOf(int fd);

// Field 22 of /proc/PID/stat: clock ticks from boot to the process's start.
std::expected<uint64_t, std::string> ProcessStartTime(int pid);

// "caught", "ignored" or "default" from SigCgt and SigIgn in /proc/PID/status.
std::expected<std::string, std::string> SighupDisposition(int pid);

}  // namespace ravir
