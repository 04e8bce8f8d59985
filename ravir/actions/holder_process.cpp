// Reads a holder's fd table and maps through /proc, past an exited main thread.
#include "ravir/actions/holder_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ravir/engine/hidden_file_rule.h"
#include "ravir/engine/proc/proc_files.h"

namespace ravir {
namespace {

// The thread-group id of pid from /proc/PID/status; nullopt when there is no such task.
std::optional<int> ThreadGroupOf(int pid) {
  const auto status = ReadSmallFile(AT_FDCWD, fmt::format("/proc/{}/status", pid).c_str(), 65536);
  if (!status) return std::nullopt;
  const size_t at = status->find("\nTgid:");
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(status->c_str() + at + 6);
}

// The ids of the threads of process pid, the main thread first.
std::vector<int> ThreadsOf(int pid) {
  std::vector<int> tids{pid};
  UniqueFd task = OpenDirAt(AT_FDCWD, fmt::format("/proc/{}/task", pid).c_str());
  if (!task) return tids;
  std::vector<char> dirents;
  std::vector<int> listed;
  ListNumericEntries(task.Get(), dirents, listed);
  for (int tid : listed) {
    if (tid != pid) tids.push_back(tid);
  }
  return tids;
}

std::string FdDirOf(int pid, int tid) {
  return tid == pid ? fmt::format("/proc/{}/fd", pid) : fmt::format("/proc/{}/task/{}/fd", pid, tid);
}

// Whether one fd directory holds a hidden file; also says whether it listed any fd at all.
bool FdDirHasHiddenFile(int fd_dir, bool& listed_any) {
  std::vector<char> dirents;
  std::vector<int> fds;
  ListNumericEntries(fd_dir, dirents, fds);
  listed_any = !fds.empty();
  char link_buf[kLinkBufferSize];
  for (int fd : fds) {
    const std::string name = std::to_string(fd);
    const auto link = ReadFdLink(fd_dir, name.c_str(), link_buf);
    if (!link) continue;
    struct stat st {};
    if (::fstatat(fd_dir, name.c_str(), &st, 0) == 0 && IsHiddenFile(*link, st)) return true;
  }
  return false;
}

// Whether a deleted file the rule accepts is held only through a mapping (the "mem" entries).
bool MapsHaveHiddenFile(int pid) {
  const auto maps = ReadSmallFile(AT_FDCWD, fmt::format("/proc/{}/maps", pid).c_str(), 64u << 20);
  if (!maps) return false;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.ends_with(" (deleted)")) continue;
    const size_t slash = line.find('/');
    const size_t blank = line.find(' ');
    if (slash == std::string_view::npos || blank == std::string_view::npos) continue;
    // map_files names the mapping by its address range, the first column.
    const std::string range(line.substr(0, blank));
    struct stat st {};
    if (::stat(fmt::format("/proc/{}/map_files/{}", pid, range).c_str(), &st) != 0) continue;
    if (IsHiddenFile(line.substr(slash), st)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> RefuseSelf(int pid) {
  const int self = static_cast<int>(::getpid());
  if (pid == self || ThreadGroupOf(pid) == self) {
    return fmt::format("refusing to act on pid {}: it is ravir itself", pid);
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, int> FdLinkPaths(int pid, int fd) {
  UniqueFd pid_dir = OpenDirAt(AT_FDCWD, fmt::format("/proc/{}", pid).c_str());
  if (!pid_dir) return std::unexpected(errno == ENOENT ? ENOENT : errno);
  std::vector<std::string> paths;
  int err = ENOENT;
  for (int tid : ThreadsWithOwnFdTables(pid_dir.Get(), pid)) {
    std::string path = fmt::format("/proc/{}/task/{}/fd/{}", pid, tid, fd);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      paths.push_back(std::move(path));
    } else if (errno != ENOENT) {
      err = errno;
    }
  }
  if (paths.empty()) return std::unexpected(err);
  return paths;
}

std::expected<bool, std::string> HolderHasHiddenFile(int pid) {
  bool any_table = false;
  int open_errno = 0;
  for (int tid : ThreadsOf(pid)) {
    const std::string dir = FdDirOf(pid, tid);
    UniqueFd fd_dir = OpenDirAt(AT_FDCWD, dir.c_str());
    if (!fd_dir) {
      if (tid == pid) open_errno = errno;
      continue;
    }
    any_table = true;
    bool listed_any = false;
    if (FdDirHasHiddenFile(fd_dir.Get(), listed_any)) return true;
    // One table with fds in it is the process's table; an empty one may be an exited main
    // thread's, so the next thread is asked.
    if (listed_any) break;
  }
  if (!any_table) {
    if (open_errno == ENOENT || open_errno == ESRCH) {
      return std::unexpected(fmt::format("no process with pid {}", pid));
    }
    return std::unexpected(
        fmt::format("cannot open /proc/{}/fd: {}", pid, ErrnoText(open_errno)));
  }
  return MapsHaveHiddenFile(pid);
}

}  // namespace ravir
