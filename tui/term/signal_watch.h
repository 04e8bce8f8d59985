// Turns SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP and SIGCONT into bytes on a pipe the loop polls,
// makes fatal signals put the terminal back before the process dies of them, and stops the
// process for a suspend.
#pragma once

#include <signal.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace dorv::term {

class SignalWatch {
 public:
  // Installs the handlers for the calling thread's run; the previous ones come back on destruction.
  // The loop's signals are blocked on the calling thread (and so on threads it starts) except
  // while it waits with WaitMask: they arrive only there, never in the middle of an update.
  static std::expected<std::unique_ptr<SignalWatch>, std::string> Install();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Becomes readable when a signal arrived.
  int fd() const;
  // The signal mask to wait with (ppoll): the loop's signals open.
  const sigset_t* WaitMask() const;
  // The signals that arrived since the last call, in order.
  std::vector<int> Take();

  // Stops the process as the terminal's suspend character would (SIGTSTP with its default action,
  // to the whole process group, so a parent such as sudo stops along) and returns once it is
  // continued. Without job control (an orphaned process group) the kernel drops the signal and
  // this returns at once. The SIGCONT that continued it is consumed, not reported again.
  void StopProcess();

 private:
  struct Impl;
  explicit SignalWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dorv::term
