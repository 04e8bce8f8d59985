// Reading a process's command line straight from its memory, where the scan's iterator already
// told where it lies: one system call instead of the open, read and close of /proc/PID/cmdline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ravir {

// The process's mm_struct fields as the kernel keeps them.
struct CmdlineBounds {
  uint64_t arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;
};

// The text ReadCmdline would give, taken the way the kernel takes /proc/PID/cmdline (a process
// that wrote over the end of its arguments, as setproctitle does, shows up to its first NUL).
// nullopt when the memory cannot be read (no memory, the process gone or not ours to read): the
// caller reads /proc instead.
std::optional<std::string> ReadCmdlineFromMemory(int pid, const CmdlineBounds& bounds);

}  // namespace ravir
