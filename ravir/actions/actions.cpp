// Acts only on what was checked: TRUNCATE checks and truncates the same open file description,
// HUP and KILL check and signal through the same pidfd.
#include "ravir/actions/actions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <tuple>
#include <utility>

#include "ravir/actions/holder_process.h"
#include "ravir/actions/mapping_check.h"
#include "ravir/engine/file_identity.h"
#include "ravir/engine/hidden_file_rule.h"
#include "ravir/engine/proc/proc_files.h"

namespace ravir {
namespace {

std::string NoSuchFd(int pid, int fd, int err) {
  if (err == ENOENT) {
    if (::access(fmt::format("/proc/{}", pid).c_str(), F_OK) != 0) {
      return fmt::format("no process with pid {}", pid);
    }
    return fmt::format("process {} has no fd {}", pid, fd);
  }
  return fmt::format("cannot open fd {} of process {}: {}", fd, pid, ErrnoText(err));
}

std::string NotTheProcessShown(int pid) {
  return fmt::format("process {} is no longer the process shown; rescan", pid);
}

// A pidfd for pid: it names that process for good, whatever happens to the number.
std::expected<UniqueFd, std::string> OpenProcess(int pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) return pidfd;
  if (errno == ESRCH) return std::unexpected(fmt::format("no process with pid {}", pid));
  if (errno == EINVAL) {
    return std::unexpected(fmt::format("pid {} names a thread, not a process", pid));
  }
  return std::unexpected(fmt::format("cannot open process {}: {}", pid, ErrnoText(errno)));
}

bool Alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

// Compares the start time of the process behind pidfd with what the client saw. Read after the
// pidfd was opened and confirmed alive after, so the time read is that process's own.
std::optional<std::string> CheckStartTime(int pid, int pidfd, const ExpectedIdentity& expect) {
  if (!expect.start_time) return std::nullopt;
  const auto start = ProcessStartTime(pid);
  if (!start || !Alive(pidfd) || *start != *expect.start_time) return NotTheProcessShown(pid);
  return std::nullopt;
}

std::string RuleRefusal(HiddenFileVerdict verdict, int pid, int fd, nlink_t links) {
  switch (verdict) {
    case HiddenFileVerdict::kHidden: break;
    case HiddenFileVerdict::kNotRegular:
      return fmt::format("fd {} of process {} is not a regular file", fd, pid);
    case HiddenFileVerdict::kLinked:
      return fmt::format(
          "refusing to truncate fd {} of process {}: the file is not deleted (it still has {} "
          "link{})",
          fd, pid, links, links == 1 ? "" : "s");
    case HiddenFileVerdict::kKernelInternal:
      return fmt::format(
          "refusing to truncate fd {} of process {}: it is memory (a memfd or shared memory), "
          "not a file on disk",
          fd, pid);
    case HiddenFileVerdict::kNoPath:
      return fmt::format("refusing to truncate fd {} of process {}: it is no deleted file", fd,
                         pid);
  }
  return {};
}

std::string MappedRefusal(int pid, int fd) {
  return fmt::format(
      "refusing to truncate fd {} of process {}: the file is memory-mapped, and truncating it "
      "would crash the process that maps it with SIGBUS; send SIGHUP or SIGKILL instead",
      fd, pid);
}

// The rule applied to the file ravir itself has open: its own fd link and its own fstat.
std::expected<struct stat, std::string> JudgeOpenedFile(int file, int pid, int fd) {
  struct stat st {};
  if (::fstat(file, &st) != 0) {
    return std::unexpected(
        fmt::format("cannot stat fd {} of process {}: {}", fd, pid, ErrnoText(errno)));
  }
  char link_buf[kLinkBufferSize];
  const std::string self_link = std::to_string(file);
  UniqueFd self_fds = OpenDirAt(AT_FDCWD, "/proc/self/fd");
  const auto link = self_fds ? ReadFdLink(self_fds.Get(), self_link.c_str(), link_buf) : std::nullopt;
  const HiddenFileVerdict verdict = JudgeHiddenFile(link.value_or(""), st);
  if (verdict != HiddenFileVerdict::kHidden) {
    return std::unexpected(RuleRefusal(verdict, pid, fd, st.st_nlink));
  }
  return st;
}

std::string AnotherFile(int pid, int fd) {
  return fmt::format("fd {} of process {} now holds another file; rescan", fd, pid);
}

struct NotTaken {
  std::string text;
  bool other_file = false;  // a hidden file, but not the one the client saw
};

// Opens the file behind one fd link for writing and applies the rule and the identity check to
// the opened file itself.
std::expected<std::pair<UniqueFd, struct stat>, NotTaken> OpenCheckedFile(
    const std::string& path, int pid, int fd, const ExpectedIdentity& expect) {
  // Looked at before opening so a device or FIFO is never opened for writing.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(NotTaken{NoSuchFd(pid, fd, errno)});
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(NotTaken{fmt::format("fd {} of process {} is not a regular file", fd, pid)});
  }
  // The fd link is a magic link, so O_NOFOLLOW would refuse it; O_NONBLOCK keeps an open that
  // raced with an fd swap from blocking on a FIFO.
  UniqueFd file(RetryEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!file) return std::unexpected(NotTaken{NoSuchFd(pid, fd, errno)});
  auto judged = JudgeOpenedFile(file.Get(), pid, fd);
  if (!judged) return std::unexpected(NotTaken{judged.error()});
  if (expect.file_id) {
    const auto id = FileIdOf(file.Get());
    if (!id || *id != *expect.file_id) return std::unexpected(NotTaken{AnotherFile(pid, fd), true});
  }
  return std::pair{std::move(file), *judged};
}

}  // namespace

std::expected<int64_t, std::string> TruncateHiddenFile(int pid, int fd, const ExpectedIdentity& expect,
                                                       const ActionGuard& guard) {
  if (auto self = RefuseSelf(pid)) return std::unexpected(*self);
  auto pidfd = OpenProcess(pid);
  if (!pidfd) return std::unexpected(pidfd.error());
  if (auto stale = CheckStartTime(pid, pidfd->Get(), expect)) return std::unexpected(*stale);

  // fd N may be in several tables (threads that unshared theirs): the file taken is the one a
  // scan would list there, and with identity words the very file the client saw, never another
  // file that happens to have the same number in another table.
  const auto paths = FdLinkPaths(pid, fd);
  if (!paths) return std::unexpected(NoSuchFd(pid, fd, paths.error()));
  UniqueFd file;
  struct stat st {};
  std::optional<std::string> first_refusal;
  bool other_file = false;
  for (const std::string& path : *paths) {
    auto taken = OpenCheckedFile(path, pid, fd, expect);
    if (taken) {
      std::tie(file, st) = std::move(*taken);
      break;
    }
    other_file = other_file || taken.error().other_file;
    if (!first_refusal) first_refusal = taken.error().text;
  }
  if (!file) {
    if (other_file) return std::unexpected(AnotherFile(pid, fd));
    return std::unexpected(*first_refusal);
  }
  // Still the process of the pidfd: the number cannot have passed to another one meanwhile.
  if (!Alive(pidfd->Get())) return std::unexpected(fmt::format("process {} has exited", pid));

  auto mapped = IsMappedAnywhere(st.st_dev, st.st_ino);
  if (!mapped) return std::unexpected(mapped.error());
  if (*mapped) return std::unexpected(MappedRefusal(pid, fd));

  if (auto refusal = guard.Refusal()) return std::unexpected(*refusal);
  // The walk above took milliseconds: what could have changed meanwhile is asked again, fastest
  // last. The holder mapping it is one maps read; a new link is one fstat. A process other than
  // the holder that maps the file during the walk, after its own maps were read, is the one case
  // left open: no interface short of the kernel's own mapping tree answers that at once.
  if (IsMappedBy(pid, st.st_dev, st.st_ino)) return std::unexpected(MappedRefusal(pid, fd));
  if (::fstat(file.Get(), &st) != 0 || st.st_nlink != 0) {
    return std::unexpected(RuleRefusal(HiddenFileVerdict::kLinked, pid, fd, st.st_nlink));
  }
  const int64_t before = static_cast<int64_t>(st.st_blocks) * 512;
  if (RetryEintr([&] { return ::ftruncate(file.Get(), 0); }) != 0) {
    return std::unexpected(fmt::format("cannot truncate fd {} of process {}: {}", fd, pid,
                                       ErrnoText(errno)));
  }
  int64_t after = 0;
  if (::fstat(file.Get(), &st) == 0) after = static_cast<int64_t>(st.st_blocks) * 512;
  return before > after ? before - after : 0;
}

std::expected<void, std::string> SignalHolder(int pid, int sig, const ExpectedIdentity& expect,
                                              const ActionGuard& guard) {
  if (auto self = RefuseSelf(pid)) return std::unexpected(*self);
  auto pidfd = OpenProcess(pid);
  if (!pidfd) return std::unexpected(pidfd.error());
  if (auto stale = CheckStartTime(pid, pidfd->Get(), expect)) return std::unexpected(*stale);
  auto holds = HolderHasHiddenFile(pid);
  if (!holds) return std::unexpected(holds.error());
  if (!*holds) {
    return std::unexpected(fmt::format(
        "refusing to signal process {}: it holds no deleted file", pid));
  }
  // If pid was reused after pidfd_open, the pidfd's process is dead and this fails with ESRCH,
  // so the checks above can only have approved the process that is signalled.
  if (auto refusal = guard.Refusal()) return std::unexpected(*refusal);
  if (::syscall(SYS_pidfd_send_signal, pidfd->Get(), sig, nullptr, 0) != 0) {
    if (errno == ESRCH) return std::unexpected(fmt::format("process {} has exited", pid));
    return std::unexpected(fmt::format("cannot signal process {}: {}", pid, ErrnoText(errno)));
  }
  return {};
}

}  // namespace ravir
