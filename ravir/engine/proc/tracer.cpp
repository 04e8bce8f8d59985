// ptrace of every thread of one process, and of the children it forks while traced, reporting
// their writes of one open file.
#include "ravir/engine/proc/tracer.h"

#include <dirent.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "ravir/engine/proc/tracer_target.h"

namespace ravir {

namespace {

// TRACEEXIT: the main thread is let go at its exit, for once it is a zombie with other threads
// still running, it reports nothing until they are all gone, and a detach that waited for it
// would wait that long.
// TRACEFORK and TRACEVFORK: a child holds its parent's open files, so its writes of the watched
// one are followed too (until the process itself exits; then children are let go).
constexpr long kOptions = PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                          PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT;
constexpr int kSyscallStop = SIGTRAP | 0x80;
// The kernel takes at most this many iovecs per process_vm_readv.
constexpr size_t kMaxIov = 1024;
// A detach waits this long at most for threads to stop; then the kernel lets them go when the
// tracing thread exits.
constexpr auto kDetachLimit = std::chrono::seconds(2);

std::expected<std::vector<pid_t>, int> ListTasks(pid_t pid) {
  DIR* dir = opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<pid_t> tids;
  while (dirent* e = readdir(dir)) {
    pid_t tid = 0;
    const char* end = e->d_name + strlen(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, tid);
    if (ec == std::errc() && p == end && tid > 0) tids.push_back(tid);
  }
  closedir(dir);
  return tids;
}

// Field 3 of /proc/<pid>/task/<tid>/stat; 0 when unreadable.
char ThreadState(pid_t pid, pid_t tid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/stat", pid, tid));
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// A thread that will never report another stop: exited, or gone.
bool IsDeadThread(pid_t pid, pid_t tid) {
  const char state = ThreadState(pid, tid);
  return state == 'Z' || state == 'X' || state == 0;
}

// The Tgid line of /proc/<tid>/status; 0 when it cannot be read.
pid_t TgidOf(pid_t tid) {
  std::ifstream in(fmt::format("/proc/{}/status", tid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Tgid:", 0) == 0) {
      pid_t tgid = 0;
      size_t at = line.find_first_not_of(" \t", 5);
      if (at != std::string::npos) std::from_chars(line.data() + at, line.data() + line.size(), tgid);
      return tgid;
    }
  }
  return 0;
}

bool IsStopSignal(int sig) {
  return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

}  // namespace

Tracer::~Tracer() { Detach(); }

Tracer::Tracee& Tracer::Track(pid_t tid, pid_t tgid) {
  auto [it, added] = tracees_.try_emplace(tid);
  if (added || it->second.tgid == 0) {
    it->second.tgid = tgid != 0 ? tgid : TgidOf(tid);
    if (it->second.tgid == 0) it->second.tgid = tid;
  }
  return it->second;
}

bool Tracer::TargetAlive() const {
  for (const auto& [tid, tracee] : tracees_) {
    if (tracee.tgid == pid_) return true;
  }
  return false;
}

std::expected<void, std::string> Tracer::Attach() {
  const pid_t self = pid_t(gettid());
  // Threads started while we list are seized by their creator's clone event once that thread
  // is ours; those started by a thread not yet seized show up on the next listing.
  for (;;) {
    auto tids = ListTasks(pid_);
    if (!tids) {
      Detach();
      return std::unexpected(fmt::format("no process with pid {}", pid_));
    }
    bool found_new = false;
    for (pid_t tid : *tids) {
      if (tracees_.contains(tid)) continue;
      if (ptrace(PTRACE_SEIZE, tid, nullptr, kOptions) == 0) {
        Track(tid, pid_);
        found_new = true;
        // A seized thread runs on; it has to stop once before syscall tracing can start.
        ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        continue;
      }
      int err = errno;
      if (err == EPERM && TracerOf(tid) == self) {
        Track(tid, pid_);  // attached by following a clone; its first stop is on its way
        found_new = true;
        continue;
      }
      if (tid != pid_ && (err == ESRCH || ThreadState(pid_, tid) == 'Z' || ThreadState(pid_, tid) == 0)) {
        continue;  // the thread ended while we listed
      }
      if (tid == pid_ && err == EPERM && ThreadState(pid_, tid) == 'Z' && tids->size() > 1) {
        continue;  // a main thread that called pthread_exit: its siblings still run
      }
      Detach();
      return std::unexpected(AttachFailureReason(pid_, err));
    }
    if (!found_new) break;
  }
  return {};
}

Tracer::End Tracer::Run(const std::atomic<bool>& stop,
                        const std::function<void(const ObservedWrite&)>& on_write) {
  on_write_ = &on_write;
  while (TargetAlive()) {
    if (replaced_) return End::kReplaced;
    if (stop.load(std::memory_order_acquire)) return End::kStopRequested;
    int status = 0;
    pid_t tid = waitpid(-1, &status, __WALL | __WNOTHREAD);
    if (tid < 0) {
      if (errno == EINTR) continue;
      tracees_.clear();  // ECHILD: nothing of ours is left to wait for
      break;
    }
    HandleStop(tid, status);
  }
  return End::kProcessExited;
}

void Tracer::HandleStop(pid_t tid, int status) {
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    tracees_.erase(tid);
    return;
  }
  if (!WIFSTOPPED(status)) return;
  // An unknown tid is a new thread or child whose creator's event has not been reported yet.
  Tracee& tracee = Track(tid);
  const int sig = WSTOPSIG(status);
  const int event = int(unsigned(status) >> 16);
  if (sig == kSyscallStop) {
    HandleSyscallStop(tid, tracee);
    Resume(tid, PTRACE_SYSCALL, 0);
    return;
  }
  switch (event) {
    case 0:
      // A signal-delivery-stop: the signal goes on to the process, exactly once.
      Resume(tid, PTRACE_SYSCALL, sig);
      return;
    case PTRACE_EVENT_STOP:
      // A group-stop under SEIZE: LISTEN keeps the thread stopped until SIGCONT, as untraced.
      Resume(tid, IsStopSignal(sig) ? PTRACE_LISTEN : PTRACE_SYSCALL, 0);
      return;
    case PTRACE_EVENT_CLONE:
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK: {
      unsigned long child = 0;
      if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child) == 0) Track(pid_t(child));
      break;
    }
    case PTRACE_EVENT_EXIT:
      if (tid == tracee.tgid) {
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        tracees_.erase(tid);
        return;
      }
      break;
    case PTRACE_EVENT_EXEC:
      // The other threads are gone, and the thread that called exec now carries the main tid.
      tracee.pending.reset();
      PruneVanished(tracee.tgid);
      break;
    default:
      break;
  }
  Resume(tid, PTRACE_SYSCALL, 0);
}

void Tracer::HandleSyscallStop(pid_t tid, Tracee& tracee) {
  __ptrace_syscall_info info{};
  if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0) return;
  if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
    tracee.pending.reset();
    auto call = ClassifyWrite(info.arch, info.entry.nr, info.entry.args);
    if (!call) return;
    // The kernel reads an fd argument as an unsigned int, whatever the upper bits hold. The
    // thread's own table is asked: one made private by unshare holds other files.
    const unsigned fd = uint32_t(call->fd);
    const long same = syscall(SYS_kcmp, tid, getpid(), KCMP_FILE, fd, pinned_);
    if (same == 0) {
      tracee.pending = call;
    } else if (same > 0 && fd == uint32_t(fd_) && tracee.tgid == pid_) {
      replaced_ = true;  // the write goes to another file: it is not watched
    }
    return;
  }
  if (info.op != PTRACE_SYSCALL_INFO_EXIT || !tracee.pending) return;
  WriteCall call = *tracee.pending;
  tracee.pending.reset();
  const int64_t ret = info.exit.rval;
  if (ret < 0) return;  // a failed write wrote nothing
  std::string_view data;
  if (ret > 0) {
    scratch_ = ReadWritten(tid, call, ret);
    data = scratch_;
  }
  (*on_write_)(ObservedWrite{.tid = tid, .ret = ret, .is_writev = call.kind == WriteKind::kWritev,
                             .data = data});
}

std::string Tracer::ReadWritten(pid_t tid, const WriteCall& call, int64_t ret) {
  const size_t budget = std::min<uint64_t>(uint64_t(ret), kCaptureLimit);
  std::vector<iovec> remote;
  if (call.kind != WriteKind::kWritev) {
    remote.push_back({reinterpret_cast<void*>(call.buf), budget});
  } else {
    // Only the iovecs that hold the first `budget` bytes are needed; read the array in slices.
    const size_t elem = call.compat32 ? 8 : 16;
    size_t want = budget;
    uint64_t i = 0;
    while (i < call.count && want > 0) {
      const size_t n = std::min<uint64_t>(call.count - i, 64);
      unsigned char raw[64 * 16];
      iovec local{raw, n * elem};
      iovec from{reinterpret_cast<void*>(call.buf + i * elem), n * elem};
      ssize_t got = process_vm_readv(tid, &local, 1, &from, 1, 0);
      if (got <= 0) break;
      const size_t whole = size_t(got) / elem;
      for (size_t k = 0; k < whole && want > 0; ++k) {
        uint64_t base = 0, len = 0;
        if (call.compat32) {
          uint32_t b32 = 0, l32 = 0;
          memcpy(&b32, raw + k * elem, 4);
          memcpy(&l32, raw + k * elem + 4, 4);
          base = b32;
          len = l32;
        } else {
          memcpy(&base, raw + k * elem, 8);
          memcpy(&len, raw + k * elem + 8, 8);
        }
        const size_t take = std::min<uint64_t>(len, want);
        if (take > 0) remote.push_back({reinterpret_cast<void*>(base), take});
        want -= take;
      }
      if (whole < n) break;
      i += n;
    }
  }
  std::string data(budget, '\0');
  size_t done = 0;
  for (size_t first = 0; first < remote.size(); first += kMaxIov) {
    const size_t count = std::min(kMaxIov, remote.size() - first);
    size_t want = 0;
    for (size_t k = first; k < first + count; ++k) want += remote[k].iov_len;
    iovec local{data.data() + done, want};
    ssize_t got = process_vm_readv(tid, &local, 1, &remote[first], count, 0);
    if (got > 0) done += size_t(got);
    if (got < 0 || size_t(got) < want) break;  // unreadable memory: carry what was read
  }
  data.resize(done);
  return data;
}

void Tracer::PruneVanished(pid_t tgid) {
  auto tids = ListTasks(tgid);
  if (!tids) return;
  std::erase_if(tracees_, [&](const auto& entry) {
    return entry.second.tgid == tgid &&
           std::find(tids->begin(), tids->end(), entry.first) == tids->end();
  });
}

void Tracer::Resume(pid_t tid, int request, int sig) {
  // ESRCH: the thread was killed meanwhile; its exit is reported by waitpid.
  ptrace(__ptrace_request(request), tid, nullptr, reinterpret_cast<void*>(intptr_t(sig)));
}

void Tracer::Detach() {
  if (tracees_.empty()) return;
  for (const auto& [tid, tracee] : tracees_) ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
  std::set<pid_t> detached;
  const auto deadline = std::chrono::steady_clock::now() + kDetachLimit;
  while (!tracees_.empty()) {
    int status = 0;
    pid_t tid = waitpid(-1, &status, __WALL | __WNOTHREAD | WNOHANG);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: every tracee is gone already
    }
    if (tid == 0) {
      // A thread that exited reports nothing more (a main thread with live siblings, above
      // all): waiting for it would never end.
      std::erase_if(tracees_, [&](const auto& entry) {
        return IsDeadThread(entry.second.tgid, entry.first);
      });
      if (tracees_.empty() || std::chrono::steady_clock::now() > deadline) break;
      struct timespec pause {0, 500000};
      nanosleep(&pause, nullptr);
      continue;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      tracees_.erase(tid);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = int(unsigned(status) >> 16);
    if (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK) {
      // The new thread or child is attached already and must be let go as well.
      unsigned long child = 0;
      if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child) == 0 && !detached.contains(pid_t(child))) {
        Track(pid_t(child));
      }
    }
    // Only a signal-delivery-stop carries a signal the process has yet to receive.
    const int pass = (event == 0 && sig != kSyscallStop) ? sig : 0;
    ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(intptr_t(pass)));
    detached.insert(tid);
    tracees_.erase(tid);
  }
  tracees_.clear();
}

int Tracer::TraceeCpu() const {
  std::ifstream in(fmt::format("/proc/{}/stat", pid_));
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // "processor" is field 39 of the line; the text after ')' starts at field 3.
  for (int n = 3; n <= 39; ++n) {
    if (!(fields >> field)) return -1;
  }
  int cpu = -1;
  std::from_chars(field.data(), field.data() + field.size(), cpu);
  return cpu;
}

}  // namespace ravir
