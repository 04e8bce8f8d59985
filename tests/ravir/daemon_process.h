// Runs the real ravir program for tests, and talks to it over its real socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ravir::testing {

// How soon the daemon must answer or stop where a bound is promised (PING within 1 s, SIGTERM
// within 1 s). Under a sanitizer the runtime's own start and exit work comes on top.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kPromptly{5000};
#else
inline constexpr std::chrono::milliseconds kPromptly{1000};
#endif

// ravir --foreground --socket <path> [extra...], stderr captured; waits until it answers PING.
class Daemon {
 public:
  explicit Daemon(std::string socket_path, std::vector<std::string> extra = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }
  // SIGTERM (SIGKILL after 10 s), then the exit status as waitpid gives it.
  int Stop();
  std::string Log() const;

 private:
  std::string socket_path_;
  std::string log_path_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct RunResult {
  int status = 0;  // as waitpid gives it
  std::string err;  // standard error
};

// Runs ravir with args to its end (at most about 20 s); stdout is dropped.
RunResult RunRavir(const std::vector<std::string>& args);

// Connects, sends request bytes as they are, reads until the daemon closes; "" when connecting
// failed, with errno kept.
std::string Exchange(const std::string& socket_path, const std::string& request);

// Splits a reply into its lines, without line feeds.
std::vector<std::string> Lines(const std::string& reply);

}  // namespace ravir::testing
