// A private tmux server running one program in a fixed-size pane: keys in, the screen out.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace dorv::e2e {

using namespace std::chrono_literals;
using test_support::PollUntil;
using test_support::ReadFile;

// Generous: CI runs the suite on two loaded cores.
inline constexpr std::chrono::milliseconds kWaitLimit = 10s;

class Tmux {
 public:
  static constexpr int kWidth = 120;
  static constexpr int kHeight = 40;

  Tmux();
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs the shell command line in a detached session; the pane stays after the program ends so
  // that its exit status can be read.
  ::testing::AssertionResult Start(const std::string& command);

  // Key names as tmux knows them ("Enter", "Escape", "C-c", "Down", "y", ...), one event each.
  void Keys(const std::vector<std::string>& keys);
  // Gives the window a new size; the program gets SIGWINCH.
  void Resize(int width, int height);
  // Text typed as it stands, each byte a key.
  void Type(const std::string& text);

  std::string Screen() const;
  // The screen with the colours and attributes of every cell as escape sequences.
  std::string ScreenWithEscapes() const;
  std::vector<std::string> Lines() const;
  std::string Title() const;
  pid_t PanePid() const;
  // A tmux format expanded for the pane ("#{alternate_on}", "#{pane_tty}", ...).
  std::string Display(const std::string& format) const { return display(format); }

  ::testing::AssertionResult WaitFor(const std::string& text, std::chrono::milliseconds limit = kWaitLimit) const;
  ::testing::AssertionResult WaitGone(const std::string& text, std::chrono::milliseconds limit = kWaitLimit) const;
  ::testing::AssertionResult WaitUntil(const std::function<bool(const std::string&)>& cond, const std::string& what,
                                       std::chrono::milliseconds limit = kWaitLimit) const;
  // The exit status once the program has ended; nothing when it is still running after the limit
  // or ended by a signal.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = kWaitLimit) const;
  bool Dead() const;
  // What tmux and /proc know of the pane's program, for failure messages.
  std::string ExitReport() const;

 private:
  std::string display(const std::string& format) const;
  int tmux(std::vector<std::string> args, std::string* out = nullptr) const;

  std::string server_;
  std::string socketPath_;  // tmux leaves it behind after kill-server
};

}  // namespace dorv::e2e
