// The process an action names, read through /proc: is it ravir itself, where its fd table can be
// read (a live thread when the main thread has exited), and whether it holds a hidden file.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace ravir {

// An error text when pid is ravir itself or one of its threads: ravir never acts on itself.
std::optional<std::string> RefuseSelf(int pid);

// The /proc path of fd N of process pid, read through a thread that still has the fd table:
// /proc/PID/fd/N, or /proc/PID/task/TID/fd/N when the main thread has exited (its own fd
// directory is then empty). On failure the errno of the last attempt.
std::expected<std::string, int> FdLinkPath(int pid, int fd);

// Whether process pid holds a file the hidden-file rule accepts, through an fd (read through a
// live thread) or only through a memory mapping; the test HUP and KILL apply.
std::expected<bool, std::string> HolderHasHiddenFile(int pid);

}  // namespace ravir
