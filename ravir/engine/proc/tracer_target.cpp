// What STREAM may trace and why an attach failed, in words for the client.
#include "ravir/engine/proc/tracer_target.h"

#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "ravir/engine/proc/proc_files.h"
#include "ravir/unique_fd.h"

namespace ravir {

namespace {

// pidfd_open's flag for a pidfd of one thread (Linux 6.9), which older headers lack.
constexpr unsigned kPidfdThread = 0x80;  // O_EXCL

// Finds the line whose text up to the first colon is exactly key, so "Tgid" never matches
// "TracerPid:"; returns the rest with leading blanks and tabs trimmed, e.g. "TracerPid:\t0" gives
// "0", and an empty string when the file cannot be read, the key is absent or the value is blank.
std::string StatusField(pid_t tid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", tid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      size_t start = line.find_first_not_of(" \t", key.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return {};
}

// The first line of /proc/<pid>/comm without its newline; empty when the file cannot be read.
std::string Comm(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string comm;
  std::getline(in, comm);
  return comm;
}

}  // namespace

std::expected<UniqueFd, std::string> PinStreamTarget(int pid, int fd) {
  struct stat st {};
  // Only an existence check on the process; st is reused below for the descriptor's own fstat.
  if (stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) {
    return std::unexpected(fmt::format("no process with pid {}", pid));
  }
  // Through a live thread: a main thread that has exited has no fd table left to take from.
  const std::optional<int> live = LiveThread(pid);
  if (!live) return std::unexpected(fmt::format("no process with pid {}", pid));
  const pid_t tid = *live;
  // A thread other than the main one needs the thread flag for pidfd_open; the main tid passes 0.
  UniqueFd pidfd(int(syscall(SYS_pidfd_open, tid, tid == pid ? 0 : kPidfdThread)));
  if (!pidfd) {
    if (errno == ESRCH) return std::unexpected(fmt::format("no process with pid {}", pid));
    return std::unexpected(fmt::format("cannot open process {}: {}", pid, ErrnoText(errno)));
  }
  // pidfd_getfd copies the target's descriptor into this process; EBADF means fd is not open
  // there.
  UniqueFd pinned(int(syscall(SYS_pidfd_getfd, pidfd.Get(), fd, 0)));
  if (!pinned) {
    if (errno == EBADF) return std::unexpected(fmt::format("process {} has no fd {}", pid, fd));
    if (errno == ESRCH) return std::unexpected(fmt::format("no process with pid {}", pid));
    return std::unexpected(
        fmt::format("cannot open fd {} of process {}: {}", fd, pid, ErrnoText(errno)));
  }
  if (fstat(pinned.Get(), &st) != 0) {
    return std::unexpected(
        fmt::format("cannot open fd {} of process {}: {}", fd, pid, ErrnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("fd {} of process {} is not a regular file", fd, pid));
  }
  // Only a deleted file, seen through the copied descriptor, is accepted; the message says "1
  // link" but "2 links".
  if (st.st_nlink != 0) {
    return std::unexpected(fmt::format(
        "refusing to stream fd {} of process {}: the file is not deleted (it still has {} link{})",
        fd, pid, st.st_nlink, st.st_nlink == 1 ? "" : "s"));
  }
  return pinned;
}

FdHolds HeldBy(int pid, int fd, int pinned_fd) {
  const std::optional<int> live = LiveThread(pid);
  if (!live) return FdHolds::kUnknown;
  // kcmp returns 0 for the same open file and a positive ordering value for different ones; a
  // negative result (closed fd, a process gone or going) maps to kUnknown.
  const long same = syscall(SYS_kcmp, *live, getpid(), KCMP_FILE, fd, pinned_fd);
  if (same == 0) return FdHolds::kSameFile;
  return same > 0 ? FdHolds::kOtherFile : FdHolds::kUnknown;
}

pid_t TracerOf(pid_t tid) {
  std::string v = StatusField(tid, "TracerPid");
  // A readable TracerPid of 0 means untraced and is returned as 0; -1 only when the line is
  // missing or does not parse.
  if (v.empty()) return -1;
  pid_t tracer = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), tracer);
  (void)end;
  return ec == std::errc() ? tracer : -1;
}

std::string AttachFailureReason(int pid, int err) {
  if (err == ESRCH) return fmt::format("no process with pid {}", pid);
  if (err == EPERM) {
    // Only the TracerPid of pid itself is consulted, not that of the thread whose seize failed.
    pid_t tracer = TracerOf(pid);
    if (tracer > 0) {
      // TracerPid names the tracing thread; the process it belongs to is what a user knows.
      std::string tgid = StatusField(tracer, "Tgid");
      pid_t group = 0;
      if (std::from_chars(tgid.data(), tgid.data() + tgid.size(), group).ec == std::errc() && group > 0) {
        tracer = group;
      }
      std::string comm = Comm(tracer);
      return comm.empty() ? fmt::format("process {} is already traced by PID {}", pid, tracer)
                          : fmt::format("process {} is already traced by PID {} ({})", pid,
                                        tracer, comm);
    }
    // An unreadable file or scope 0 falls through to the plain errno text below; 1 and 2 restrict
    // attaching, 3 disables it.
    std::ifstream yama("/proc/sys/kernel/yama/ptrace_scope");
    int scope = 0;
    if (yama >> scope && scope > 0) {
      if (scope >= 3) {
        return fmt::format(
            "cannot attach to process {}: ptrace is disabled (kernel.yama.ptrace_scope = 3)", pid);
      }
      return fmt::format(
          "cannot attach to process {}: not permitted by kernel.yama.ptrace_scope = {}", pid,
          scope);
    }
  }
  // Reached for any error other than ESRCH, and for EPERM when neither a tracer nor Yama explains
  // it.
  return fmt::format("cannot attach to process {}: {}", pid, ErrnoText(err));
}

}  // namespace ravir
