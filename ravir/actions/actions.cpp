// Acts only on what was checked: TRUNCATE checks and truncates the same open file description,
// HUP and KILL check and signal through the same pidfd.
#include "ravir/actions/actions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "ravir/engine/proc/proc_files.h"
#include "ravir/engine/proc/scan.h"

namespace ravir {
namespace {

// A maps line names the file when device and inode match. Stacked filesystems (overlayfs) show
// the inode of the layer below with another device number, so a deleted mapping with the same
// inode number counts too: a false match only refuses a truncation, a missed one crashes a process.
bool MapsLineHasFile(std::string_view line, unsigned major_no, unsigned minor_no, uint64_t inode) {
  // address perms offset major:minor inode [path]
  size_t pos = 0;
  for (int field = 0; field < 3; ++field) {
    pos = line.find(' ', pos);
    if (pos == std::string_view::npos) return false;
    ++pos;
  }
  const char* p = line.data() + pos;
  const char* end = line.data() + line.size();
  unsigned maj = 0, min = 0;
  uint64_t ino = 0;
  auto r = std::from_chars(p, end, maj, 16);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':') return false;
  r = std::from_chars(r.ptr + 1, end, min, 16);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return false;
  r = std::from_chars(r.ptr + 1, end, ino, 10);
  if (r.ec != std::errc() || ino != inode) return false;
  return (maj == major_no && min == minor_no) || line.ends_with(" (deleted)");
}

std::string NoSuchFd(int pid, int fd, int err) {
  if (err == ENOENT) {
    if (::access(fmt::format("/proc/{}", pid).c_str(), F_OK) != 0) {
      return fmt::format("no process with pid {}", pid);
    }
    return fmt::format("process {} has no fd {}", pid, fd);
  }
  return fmt::format("cannot open fd {} of process {}: {}", fd, pid, ErrnoText(err));
}

}  // namespace

std::expected<bool, std::string> IsMappedAnywhere(uint64_t dev, uint64_t inode) {
  UniqueFd proc = OpenDirAt(AT_FDCWD, "/proc");
  if (!proc) return std::unexpected("cannot open /proc: " + ErrnoText(errno));
  std::vector<char> dirents;
  std::vector<int> pids;
  if (!ListNumericEntries(proc.Get(), dirents, pids)) {
    return std::unexpected("cannot list /proc: " + ErrnoText(errno));
  }
  const unsigned maj = major(dev), min = minor(dev);
  for (int pid : pids) {
    const std::string name = fmt::format("{}/maps", pid);
    // Kernel threads and vanished processes have nothing to map; unreadable ones are skipped as a
    // scan skips them (the daemon runs as root when it matters).
    const auto maps = ReadSmallFile(proc.Get(), name.c_str(), 64u << 20);
    if (!maps) continue;
    std::string_view rest = *maps;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (MapsLineHasFile(line, maj, min, inode)) return true;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return false;
}

std::expected<int64_t, std::string> TruncateHiddenFile(int pid, int fd, const ExpectedIdentity& /*expect*/,
                                                       const ActionGuard& guard) {
  const std::string link = fmt::format("/proc/{}/fd/{}", pid, fd);
  // Looked at before opening so a device or FIFO is never opened for writing.
  struct stat st {};
  if (::stat(link.c_str(), &st) != 0) return std::unexpected(NoSuchFd(pid, fd, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("fd {} of process {} is not a regular file", fd, pid));
  }
  // The fd link is a magic link, so O_NOFOLLOW would refuse it; O_NONBLOCK keeps an open that
  // raced with an fd swap from blocking on a FIFO.
  UniqueFd file(RetryEintr(
      [&] { return ::open(link.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!file) return std::unexpected(NoSuchFd(pid, fd, errno));
  if (::fstat(file.Get(), &st) != 0) {
    return std::unexpected(fmt::format("cannot stat fd {} of process {}: {}", fd, pid,
                                       ErrnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("fd {} of process {} is not a regular file", fd, pid));
  }
  if (st.st_nlink != 0) {
    return std::unexpected(fmt::format(
        "refusing to truncate fd {} of process {}: the file is not deleted (it still has {} "
        "link{})",
        fd, pid, st.st_nlink, st.st_nlink == 1 ? "" : "s"));
  }
  auto mapped = IsMappedAnywhere(st.st_dev, st.st_ino);
  if (!mapped) return std::unexpected(mapped.error());
  if (*mapped) {
    return std::unexpected(fmt::format(
        "refusing to truncate fd {} of process {}: the file is memory-mapped, and truncating it "
        "would crash the process that maps it with SIGBUS; send SIGHUP or SIGKILL instead",
        fd, pid));
  }
  const int64_t before = static_cast<int64_t>(st.st_blocks) * 512;
  if (auto refusal = guard.Refusal()) return std::unexpected(*refusal);
  if (RetryEintr([&] { return ::ftruncate(file.Get(), 0); }) != 0) {
    return std::unexpected(fmt::format("cannot truncate fd {} of process {}: {}", fd, pid,
                                       ErrnoText(errno)));
  }
  int64_t after = 0;
  if (::fstat(file.Get(), &st) == 0) after = static_cast<int64_t>(st.st_blocks) * 512;
  return before > after ? before - after : 0;
}

std::expected<void, std::string> SignalHolder(int pid, int sig, const ExpectedIdentity& /*expect*/,
                                              const ActionGuard& guard) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    if (errno == ESRCH) return std::unexpected(fmt::format("no process with pid {}", pid));
    return std::unexpected(fmt::format("cannot open process {}: {}", pid, ErrnoText(errno)));
  }
  auto holds = HoldsHiddenFile(pid);
  if (!holds) return std::unexpected(holds.error());
  if (!*holds) {
    return std::unexpected(fmt::format(
        "refusing to signal process {}: it holds no deleted file", pid));
  }
  // If pid was reused after pidfd_open, the pidfd's process is dead and this fails with ESRCH,
  // so the check above can only have approved the process that is signalled.
  if (auto refusal = guard.Refusal()) return std::unexpected(*refusal);
  if (::syscall(SYS_pidfd_send_signal, pidfd.Get(), sig, nullptr, 0) != 0) {
    if (errno == ESRCH) return std::unexpected(fmt::format("process {} has exited", pid));
    return std::unexpected(fmt::format("cannot signal process {}: {}", pid, ErrnoText(errno)));
  }
  return {};
}

}  // namespace ravir
