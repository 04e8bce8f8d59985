// Messages and commands: what the event loop hands to the model, and the work the model asks for.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dorv::term {

// Any copyable value; a model tests for its own kinds with std::any_cast<T>(&msg).
using Msg = std::any;

// A key press, named as a string: "a", " ", "alt+x", "[pasted text]", "enter", "ctrl+c", "pgdown"...
struct KeyMsg {
  std::string key;
};

// The terminal's size in cells; sent once at start and on every change.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// A unit of work for the loop. Empty, a task (run off the loop; its message comes back to the
// model), a batch, a one-shot timer (kept in the loop, no sleeping thread) or quit. A task made
// by Now is run on the loop instead, and its message reaches the model before any key, paste,
// resize or other task's message that is still waiting, in the order such tasks were asked for.
class Cmd {
 public:
  enum class Kind { None, Task, Batch, Tick, Quit };

  Cmd() = default;
  static Cmd Task(std::function<Msg()> fn);
  // Kind Task, so code that runs a command's function in place sees the same message.
  static Cmd Now(std::function<Msg()> fn);
  static Cmd Batch(std::vector<Cmd> cmds);
  static Cmd Tick(std::chrono::nanoseconds after, std::function<Msg()> fn);
  static Cmd Quit();

  Kind kind() const { return kind_; }
  bool immediate() const { return immediate_; }
  explicit operator bool() const { return kind_ != Kind::None; }

  // For the loop and for tests that inspect what a model asked for.
  const std::function<Msg()>& fn() const { return fn_; }
  const std::vector<Cmd>& children() const { return children_; }
  std::chrono::nanoseconds after() const { return after_; }

 private:
  Kind kind_ = Kind::None;
  bool immediate_ = false;
  std::function<Msg()> fn_;
  std::vector<Cmd> children_;
  std::chrono::nanoseconds after_{0};
};

}  // namespace dorv::term
