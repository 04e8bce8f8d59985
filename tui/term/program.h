// The program loop: runs one model on a terminal until a quit, drawing its view after messages.
#pragma once

#include <expected>
#include <string>

#include "tui/term/cmd.h"
#include "tui/term/mouse.h"

namespace dorv::term {

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

struct ProgramOptions {
  int input_fd = 0;     // keys come from here (a tty, pty or pipe)
  int output_fd = 1;    // frames go here
  bool alt_screen = true;  // and mouse reporting with it
  // SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGCONT and fatal signals. Only then does ctrl+z
  // suspend the process; otherwise it reaches the model as a key.
  bool handle_signals = true;
};

// The error text of a run ended by SIGINT from outside.
inline constexpr const char* kInterruptedError = "program was killed: program was interrupted";

// Blocks until the model returns Cmd::Quit, a termination signal arrives, or the run fails.
// The terminal is restored on every way out. Keys reach the model as KeyMsg, mouse events as
// MouseMsg; ctrl+l never reaches it: the loop redraws the whole screen from scratch instead.
std::expected<void, std::string> Run(Model& model, const ProgramOptions& options = {});

}  // namespace dorv::term
