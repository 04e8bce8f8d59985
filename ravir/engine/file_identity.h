// What names an open file and a process beyond numbers the kernel reuses: the file_id and
// start_time a scan reports and an action compares, computed one way for both.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace ravir {

// "<dev>:<ino>:<birth>" for the file open as fd (one of the daemon's own descriptors). The birth
// part is statx's birth time "b<sec>.<nsec>" where the filesystem keeps one, else the inode
// generation "g<n>", else "-": a re-used inode number with the same device then still differs
// in its birth or generation.
std::expected<std::string, std::string> FileIdOf(int fd);

// Field 22 of /proc/PID/stat: clock ticks from boot to the process's start.
std::expected<uint64_t, std::string> ProcessStartTime(int pid);

// "caught", "ignored" or "default" from SigCgt and SigIgn in /proc/PID/status.
std::expected<std::string, std::string> SighupDisposition(int pid);

}  // namespace ravir
