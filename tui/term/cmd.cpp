// The constructors of commands.
#include "tui/term/cmd.h"

namespace dorv::term {

// An empty function gives a command of kind None, which tests false, so callers can pass an
// optional action without checking it.
Cmd Cmd::Task(std::function<Msg()> fn) {
  Cmd c;
  if (!fn) return c;
  c.kind_ = Kind::Task;
  c.fn_ = std::move(fn);
  return c;
}

Cmd Cmd::Now(std::function<Msg()> fn) {
  Cmd c = Task(std::move(fn));
  // Only a real task is marked immediate; an empty function stays a plain None command.
  c.immediate_ = c.kind_ == Kind::Task;
  return c;
}

Cmd Cmd::Batch(std::vector<Cmd> cmds) {
  Cmd c;
  // Empty children are dropped, so a batch holding only empty commands is itself None.
  std::erase_if(cmds, [](const Cmd& child) { return !child; });
  if (cmds.empty()) return c;
  c.kind_ = Kind::Batch;
  c.children_ = std::move(cmds);
  return c;
}

Cmd Cmd::Tick(std::chrono::nanoseconds after, std::function<Msg()> fn) {
  Cmd c;
  if (!fn) return c;
  c.kind_ = Kind::Tick;
  c.fn_ = std::move(fn);
  c.after_ = after;
  return c;
}

Cmd Cmd::Quit() {
  Cmd c;
  c.kind_ = Kind::Quit;
  return c;
}

}  // namespace dorv::term
