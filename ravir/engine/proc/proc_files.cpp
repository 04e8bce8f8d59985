// Reading /proc relative to directory descriptors, so a process that goes away mid-read is noticed
// as missing entries rather than read through a reused PID.
#include "ravir/engine/proc/proc_files.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include <fmt/format.h>

namespace ravir {

UniqueFd OpenAt(int dir, const char* name, int flags) {
  return UniqueFd(RetryEintr([&] { return ::openat(dir, name, flags | O_CLOEXEC); }));
}

UniqueFd OpenDirAt(int dir, const char* name) {
  return OpenAt(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

bool ListNumericEntries(int dir_fd, std::vector<char>& buffer, std::vector<int>& out) {
  return ForEachDirEntry(dir_fd, buffer, [&](const char* name) {
    long value = 0;
    for (const char* p = name; *p; ++p) {
      if (*p < '0' || *p > '9' || value > INT_MAX / 10) return;
      value = value * 10 + (*p - '0');
    }
    if (value <= INT_MAX) out.push_back(static_cast<int>(value));
  });
}

std::optional<std::string> ReadSmallFile(int dir, const char* name, size_t max) {
  UniqueFd fd = OpenAt(dir, name, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  std::string out;
  char chunk[4096];
  while (out.size() < max) {
    const ssize_t n = RetryEintr([&] { return ::read(fd.Get(), chunk, sizeof chunk); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(chunk, std::min(static_cast<size_t>(n), max - out.size()));
  }
  return out;
}

std::optional<std::string> ReadProcRecord(int dir, const char* name, size_t max) {
  UniqueFd fd = OpenAt(dir, name, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  std::string out(max, '\0');
  const ssize_t n = RetryEintr([&] { return ::read(fd.Get(), out.data(), out.size()); });
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string_view> DeletedPathFromLink(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.empty() || link.front() != '/') return std::nullopt;  // anon_inode:, socket:, pipe:
  if (link.starts_with("/memfd:")) return std::nullopt;
  if (!link.ends_with(kDeleted)) return std::nullopt;
  link.remove_suffix(kDeleted.size());
  return link;
}

std::optional<std::string_view> ReadFdLink(int fd_dir, const char* name,
                                           char (&buf)[kLinkBufferSize]) {
  const ssize_t n = ::readlinkat(fd_dir, name, buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
  return std::string_view(buf, static_cast<size_t>(n));
}

namespace {

// 0 when the two threads share one fd table, 1 when not, -1 when kcmp refused.
int SameFdTable(int pid, int a, int b) {
  const long rc = ::syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0);
  if (rc < 0) return -1;
  (void)pid;
  return rc == 0 ? 0 : 1;
}

}  // namespace

std::vector<int> ThreadsWithOwnFdTables(int pid_dir, int pid) {
  std::vector<int> tids;
  UniqueFd task_dir = OpenDirAt(pid_dir, "task");
  if (!task_dir) return tids;
  std::vector<char> buffer(4096);
  if (!ListNumericEntries(task_dir.Get(), buffer, tids)) return {};
  if (tids.size() <= 1) return tids;
  // The leader first: while it lives it holds the table most threads share.
  if (auto leader = std::find(tids.begin(), tids.end(), pid); leader != tids.end()) {
    std::rotate(tids.begin(), leader, leader + 1);
  }
  std::vector<int> distinct;
  for (int tid : tids) {
    bool shared = false;
    for (int seen : distinct) {
      const int same = SameFdTable(pid, seen, tid);
      if (same != 1) {  // shared, or kcmp refused: take it as shared
        shared = true;
        break;
      }
    }
    if (!shared) distinct.push_back(tid);
  }
  // An exited leader has no table at all (kcmp sees it as one of its own): it comes first only
  // when something is left to read through it.
  if (distinct.size() > 1 && distinct.front() == pid) {
    char path[32];
    *fmt::format_to(path, "task/{}/fd", pid) = '\0';
    UniqueFd fd_dir = OpenDirAt(pid_dir, path);
    bool empty = true;
    if (fd_dir) {
      ForEachDirEntry(fd_dir.Get(), buffer, [&](const char*) { empty = false; });
    }
    if (empty) distinct.erase(distinct.begin());
  }
  return distinct;
}

std::optional<int> LiveThread(int pid) {
  char path[32];
  *fmt::format_to(path, "/proc/{}", pid) = '\0';
  UniqueFd pid_dir = OpenDirAt(AT_FDCWD, path);
  if (!pid_dir) return std::nullopt;
  const auto tids = ThreadsWithOwnFdTables(pid_dir.Get(), pid);
  if (tids.empty()) return std::nullopt;
  return tids.front();
}

UniqueFd OpenHeldFile(int pid, int fd, int flags) {
  char path[64];
  *fmt::format_to(path, "/proc/{}", pid) = '\0';
  UniqueFd pid_dir = OpenDirAt(AT_FDCWD, path);
  if (!pid_dir) {
    errno = ESRCH;
    return UniqueFd();
  }
  const auto tids = ThreadsWithOwnFdTables(pid_dir.Get(), pid);
  if (tids.empty()) {
    errno = ESRCH;
    return UniqueFd();
  }
  for (int tid : tids) {
    *fmt::format_to(path, "task/{}/fd/{}", tid, fd) = '\0';
    UniqueFd opened = OpenAt(pid_dir.Get(), path, flags);
    if (opened || errno != ENOENT) return opened;
  }
  errno = ENOENT;
  return UniqueFd();
}

UniqueFd OpenThreadPidfd(int pid, int tid) {
  // PIDFD_THREAD (Linux 6.9): a pidfd for one thread, whose own fd table pidfd_getfd then reads.
  constexpr unsigned kPidfdThread = O_EXCL;
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, tid, tid == pid ? 0u : kPidfdThread)));
}

UniqueFd TakeHeldFile(int thread_pidfd, int fd_dir, const char* fd_name, int fd) {
  if (thread_pidfd >= 0) {
    UniqueFd taken(static_cast<int>(::syscall(SYS_pidfd_getfd, thread_pidfd, fd, 0)));
    if (taken || errno == EBADF) return taken;  // EBADF: the holder closed it
  }
  if (fd_dir < 0) return UniqueFd();
  return OpenAt(fd_dir, fd_name, O_PATH);
}

std::string CapCmdline(std::string text, bool more) {
  constexpr std::string_view kEllipsis = "\u2026";
  if (!more && text.size() <= kMaxCmdlineBytes) return text;
  size_t cut = std::min(text.size(), kMaxCmdlineBytes - kEllipsis.size());
  // Back to the first byte of a character (at most three steps in UTF-8; text that is not
  // UTF-8 is cut where it is).
  for (int step = 0; step < 3 && cut > 0 && cut < text.size() &&
                     (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++step) {
    --cut;
  }
  text.resize(cut);
  text += kEllipsis;
  return text;
}

std::string CmdlineText(std::string text) {
  const bool more = text.size() > kMaxCmdlineBytes + 1 ||
                    (text.size() == kMaxCmdlineBytes + 1 && text.back() != '\0');
  if (!more && !text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return CapCmdline(std::move(text), more);
}

std::string ReadCmdline(int pid, int tid) {
  char path[64];
  *fmt::format_to(path, "/proc/{}/task/{}/cmdline", pid, tid) = '\0';
  // One byte beyond the cap says whether there was more; the trailing NUL does not count.
  // The kernel fills one read as far as the arguments go: no second read to find the end.
  auto raw = ReadProcRecord(AT_FDCWD, path, kMaxCmdlineBytes + 2);
  return raw ? CmdlineText(std::move(*raw)) : "";
}

}  // namespace ravir
