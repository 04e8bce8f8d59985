// The application shell: a stack of screens, the top one drawn and fed every message.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/client/client.h"
#include "tui/term/cmd.h"
#include "tui/term/program.h"

namespace dorv::ui {

using term::Cmd;
using term::Msg;

struct HelpKey {
  std::string keys;  // "↑/k", "enter"
  std::string does;  // "move up", "open the detail view"
};

class Screen {
 public:
  virtual ~Screen() = default;
  virtual Cmd Init() = 0;
  virtual void Resize(int width, int height) = 0;
  // Screens change in place; the shell keeps the same screen in its place on the stack.
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
  // A pop has made this screen the top again; called before any resultMsg reaches it.
  virtual Cmd Resumed() { return {}; }
  // The keys this screen answers, for the help overlay: key names and what they do.
  virtual std::vector<HelpKey> HelpKeys() const { return {}; }
  // True while typed characters go into a text field ("?" is then text, not help).
  virtual bool TakesText() const { return false; }
};

// A screen that holds an open write stream.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void CloseSession() = 0;
};

using ScreenPtr = std::shared_ptr<Screen>;

struct pushMsg {
  ScreenPtr screen;
};
struct popMsg {
  std::optional<std::any> result;
};
struct resultMsg {
  std::any value;
};

Cmd PushScreen(ScreenPtr screen);
Cmd PopScreen();
Cmd PopScreenWithResult(std::any value);

class App : public term::Model {
 public:
  App(std::shared_ptr<const client::Client> client, ScreenPtr first);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  // Closes the stream of every screen still stacked that holds one, bottom first.
  void CloseAllSessions();

  const std::vector<ScreenPtr>& stack() const { return stack_; }
  // The help overlay: "?" (unless the top screen takes text) or "f1" opens it over the top
  // screen; the next key closes it and goes nowhere else.
  bool helpOpen() const { return help_open_; }

 private:
  std::string helpView(const std::string& below) const;

  std::shared_ptr<const client::Client> client_;
  std::vector<ScreenPtr> stack_;
  int width_ = 0;
  int height_ = 0;
  bool help_open_ = false;
};

}  // namespace dorv::ui
