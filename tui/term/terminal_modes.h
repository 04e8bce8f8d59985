// Puts a terminal into the state the program draws in (raw input, alternate screen, bracketed
// paste, hidden cursor, mouse reporting) and takes it back out, also from inside a fatal signal
// handler, and for a while when the program is suspended.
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

// The bytes that switch the modes on and off again. SGR mouse reporting (clicks and the wheel)
// comes with the alternate screen: a program drawn inline leaves the mouse to the terminal.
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

  // Puts the terminal back as Restore does, before the process stops, but keeps what Resume needs.
  void Suspend();
  // Takes the terminal again after the process was continued: the modes as they are now become the
  // ones to restore (the shell may have changed them meanwhile), then raw mode and the sequences.
  // When the run was not suspended (stopped by a signal it cannot catch) it only sets raw mode and
  // the sequences again, in case whoever had the terminal meanwhile changed them.
  std::expected<void, std::string> Resume();

 private:
  TerminalModes() = default;
  bool active_ = false;
  bool suspended_ = false;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool alt_screen_ = false;
};

// Async-signal-safe: puts the terminal of the current run back (termios, then the leave
// sequence). Does nothing when no run holds the terminal.
void RestoreTerminalFromSignal();

}  // namespace dorv::term
