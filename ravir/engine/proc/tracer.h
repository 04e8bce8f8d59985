// ptrace of every thread of one process, and of the children it forks while traced, reporting
// their writes of one open file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ravir/engine/proc/tracer_syscalls.h"

namespace ravir {

// At most this many leading bytes of each write are read from the traced process.
inline constexpr size_t kCaptureLimit = 4096;

struct ObservedWrite {
  pid_t tid = 0;
  int64_t ret = 0;
  bool is_writev = false;
  std::string_view data;  // the leading bytes actually written, at most kCaptureLimit
};

// Every ptrace call must come from the thread that called Attach: the kernel ties a tracee to
// the tracing thread, not to the process. Waits use __WNOTHREAD so that several tracers in one
// daemon never take each other's events.
class Tracer {
 public:
  // pinned_fd: ravir's own descriptor of the watched open file (not owned). A write is reported
  // when its fd holds that very file, whatever its number (a dup'd descriptor too).
  Tracer(pid_t pid, int fd, int pinned_fd) : pid_(pid), fd_(fd), pinned_(pinned_fd) {}
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Seizes every thread, re-listing until no new one appears, and asks each to stop so that
  // syscall tracing can begin. On failure nothing stays attached.
  std::expected<void, std::string> Attach();

  // kReplaced: the process wrote to fd, which holds another file now.
  enum class End { kProcessExited, kStopRequested, kReplaced };
  // Follows syscalls until the process is gone or `stop` is seen. `stop` is checked before each
  // wait; whoever sets it must also interrupt that wait (a signal without SA_RESTART) until
  // Run returns.
  End Run(const std::atomic<bool>& stop, const std::function<void(const ObservedWrite&)>& on_write);

  // Stops each remaining thread, then detaches it, passing on any signal it was about to get;
  // a thread in group-stop stays stopped, as it would untraced.
  void Detach();

  // The CPU the traced main thread last ran on, from /proc/PID/stat; -1 when unknown.
  int TraceeCpu() const;

 private:
  struct Tracee {
    pid_t tgid = 0;  // pid_, or a child process it forked while traced
    std::optional<WriteCall> pending;  // a write of the watched file entered, not yet returned
  };

  // The entry of tid, made (with its process found) when it is new.
  Tracee& Track(pid_t tid, pid_t tgid = 0);
  bool TargetAlive() const;

  void HandleStop(pid_t tid, int status);
  void HandleSyscallStop(pid_t tid, Tracee& t);
  std::string ReadWritten(pid_t tid, const WriteCall& call, int64_t ret);
  void PruneVanished(pid_t tgid);
  void Resume(pid_t tid, int request, int sig);
  void DropTracee(pid_t tid);

  pid_t pid_;
  int fd_;
  int pinned_;
  bool replaced_ = false;
  std::map<pid_t, Tracee> tracees_;
  const std::function<void(const ObservedWrite&)>* on_write_ = nullptr;
  std::string scratch_;
};

}  // namespace ravir
