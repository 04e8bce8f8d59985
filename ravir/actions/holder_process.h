// The process an action names, read through /proc: is it ravir itself, where its fd table can be
// read (a live thread when the main thread has exited), and whether it holds a hidden file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ravir {

// An error text when pid is ravir itself or one of its threads: ravir never acts on itself.
std::optional<std::string> RefuseSelf(int pid);

// The /proc paths of fd N in each fd table of process pid, as a scan reads them: the leader's
// while it has a table, then those of threads that unshared theirs (each may hold another file
// at that number). On failure the errno of the last attempt (ENOENT: no table has fd N).
std::expected<std::vector<std::string>, int> FdLinkPaths(int pid, int fd);

// Whether process pid holds a file the hidden-file rule accepts, through an fd (read through a
// live thread) or only through a memory mapping; the test HUP and KILL apply.
std::expected<bool, std::string> HolderHasHiddenFile(int pid);

}  // namespace ravir
