// The program loop: runs one model on a terminal until a quit, drawing its view after messages.
#pragma once

#include <expected>
#include <string>

#include "tui/term/cmd.h"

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
  bool alt_screen = true;
  bool handle_signals = true;  // SIGINT, SIGTERM, SIGHUP, SIGWINCH and fatal signals
};

// The error text of a run ended by SIGINT from outside.
inline constexpr const char* kInterruptedError = "program was killed: program was interrupted";

// Blocks until the model returns Cmd::Quit, a termination signal arrives, or the run fails.
// The terminal is restored on every way out.
std::expected<void, std::string> Run(Model& model, const ProgramOptions& options = {});

}  // namespace dorv::term
