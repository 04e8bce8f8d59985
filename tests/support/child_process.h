// Child processes of a test: waiting on them, starting programs, and running one to its end.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// Checks cond every `every` until it holds or limit passes; true when it held.
bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s,
               std::chrono::milliseconds every = 20ms);

// A child of this process; SIGKILLed and reaped at the end unless reaped before.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the child has not exited (it is not reaped here).
  bool Running() const;
  // Waits for the child to end; returns the wait status (-1 when there was no child).
  int Wait();
  // Sends sig and waits up to grace for the child to end, then SIGKILL; the wait status.
  int Stop(int sig, std::chrono::milliseconds grace);

 protected:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A forked copy of the test running body (no exec), then exiting 0.
class ForkedChild : public ChildProcess {
 public:
  template <typename Body>
  explicit ForkedChild(Body body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing may unwind back into the test framework's copy in the child.
      try {
        body();
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
  }
};

// A program started with fork and exec (no shell), standard input and output on /dev/null, its
// standard error in a file.
class ChildProgram : public ChildProcess {
 public:
  ChildProgram(const std::vector<std::string>& argv, const std::string& stderr_path);
};

struct RunResult {
  int status = -1;  // as waitpid gives it; -1 when it could not start
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv (no shell; PATH is searched) to its end, with /dev/null as standard input; killed
// after limit.
RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 60s);

// A shell word that the shell reads back as text, whatever text holds.
std::string ShellQuote(const std::string& text);

}  // namespace test_support
