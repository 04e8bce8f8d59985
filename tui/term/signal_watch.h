// Turns SIGINT, SIGTERM, SIGHUP and SIGWINCH into bytes on a pipe the loop polls, and makes fatal
// signals put the terminal back before the process dies of them.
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

 private:
  struct Impl;
  explicit SignalWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dorv::term
