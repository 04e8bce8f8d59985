// Helpers of the end-to-end tests: scratch folders, child programs, and the two daemons dorv talks to.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dorv::e2e {

using namespace std::chrono_literals;

// The programs under test, from the build folder.
inline const std::string kDorvProgram = std::string(DORV_BUILD_DIR) + "/dorv";
inline const std::string kRavirProgram = std::string(DORV_BUILD_DIR) + "/ravir";
inline const std::string kFakeRavirProgram = std::string(DORV_BUILD_DIR) + "/fake_ravir";

// Generous: CI runs the suite on two loaded cores.
inline constexpr std::chrono::milliseconds kWaitLimit = 10s;

// Polls cond every 20 ms until it holds or the limit passes; true when it held.
bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit);

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// Runs argv (no shell) to its end; its standard output goes to *out when given. Returns the
// wait status, or -1 when it could not start.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

// A shell word that the shell reads back as text, whatever text holds.
std::string ShellQuote(const std::string& text);

// True once a connection to the Unix socket at path is accepted (the connection is closed again
// without a byte sent).
bool SocketAccepts(const std::string& path);

// A child program started with fork and exec, its standard error in a file; stopped with SIGTERM
// (then SIGKILL) and reaped at the end.
class ChildProgram {
 public:
  ChildProgram(const std::vector<std::string>& argv, const std::string& stderrPath);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  pid_t Pid() const { return pid_; }
  bool Exited();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// build/fake_ravir on a socket in dir, serving the script held in a file that a test may rewrite
// between requests (it is read again for every connection).
class FakeRavir {
 public:
  FakeRavir(const TempDir& dir, const std::string& script);
  bool Ready() const { return ready_; }
  const std::string& Socket() const { return socket_; }
  void SetScript(const std::string& script);
  // The log's lines: "request: LINE", "peer closed: LINE", "script error: ...".
  std::vector<std::string> Log() const;
  int Count(const std::string& line) const;
  // Waits until line has been logged at least n times.
  ::testing::AssertionResult WaitForLog(const std::string& line, int n = 1,
                                        std::chrono::milliseconds limit = kWaitLimit) const;

 private:
  std::string socket_, scriptPath_, logPath_;
  ChildProgram program_;
  bool ready_ = false;
};

// build/ravir --foreground on a socket in dir, its log in a file.
class RealRavir {
 public:
  explicit RealRavir(const TempDir& dir);
  bool Ready() const { return ready_; }
  const std::string& Socket() const { return socket_; }
  std::string Log() const { return ReadFile(logPath_); }

 private:
  std::string socket_, logPath_;
  ChildProgram program_;
  bool ready_ = false;
};

}  // namespace dorv::e2e
