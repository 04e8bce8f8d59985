// Puts a terminal into the state the program draws in (raw input, alternate screen, bracketed
// paste, hidden cursor) and takes it back out, also from inside a fatal signal handler.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace dorv::term {

struct TerminalSize {
  int width = 0;
  int height = 0;
};

// The size of the terminal on out_fd (else in_fd); when neither is a terminal, COLUMNS and LINES
// from the environment, else 80x24.
TerminalSize QuerySize(int out_fd, int in_fd);

// The bytes that switch the modes on and off again.
std::string EnterSequence(bool alt_screen);
std::string LeaveSequence(bool alt_screen);

class TerminalModes {
 public:
  // Raw mode on in_fd when it is a terminal; the mode sequences written to out_fd.
  static std::expected<std::unique_ptr<TerminalModes>, std::string> Enter(int in_fd, int out_fd,
                                                                         bool alt_screen);
  ~TerminalModes();
  TerminalModes(const TerminalModes&) = delete;
  TerminalModes& operator=(const TerminalModes&) = delete;

  // Puts everything back; later calls do nothing.
  void Restore();

 private:
  TerminalModes() = default;
  bool active_ = false;
};

// Async-signal-safe: puts the terminal of the current run back (termios, then the leave
// sequence). Does nothing when no run holds the terminal.
void RestoreTerminalFromSignal();

}  // namespace dorv::term
