// The real ravir program for tests: started on a socket, stopped, and its log read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace test_support {

// The ravir program of this build.
inline const std::string kRavirProgram = RAVIR_PROGRAM;

// How soon the daemon must answer or stop where a bound is promised (PING within 1 s, SIGTERM
// within 1 s). Under a sanitizer the runtime's own start and exit work comes on top.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kPromptly{5000};
#else
inline constexpr std::chrono::milliseconds kPromptly{1000};
#endif

// ravir --foreground --socket <path> [extra...], its standard error in <path>.log; waits until it
// answers PING (or has exited). Stopped with SIGTERM (SIGKILL after 10 s) at the end.
class Daemon {
 public:
  explicit Daemon(std::string socket_path, std::vector<std::string> extra = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return program_.pid(); }
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_path_; }
  // A new connection to the daemon, or -1.
  int Connect() const;
  // Sends a signal without waiting, so a test can keep reading while the daemon winds down.
  void Signal(int sig) const;
  // Sends sig and waits for the daemon to end (SIGKILL after 10 s); the wait status as waitpid
  // gives it, -1 when it had ended before.
  int Kill(int sig);
  int Stop();
  // Waits for the daemon to end on its own; false after limit.
  bool Exited(std::chrono::milliseconds limit);
  std::string Log() const;

 private:
  std::string socket_path_;
  std::string log_path_;
  ChildProgram program_;
  bool ready_ = false;
};

// Runs ravir with args to its end (at most about 20 s); standard output is dropped.
RunResult RunRavir(const std::vector<std::string>& args);

}  // namespace test_support
