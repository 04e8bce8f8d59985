// The application shell: window sizes to every screen, ctrl+c quits, push and pop, the rest to the top.
#include "tui/ui/app.h"

#include <utility>

namespace dorv::ui {

namespace {

Cmd batchOf(Cmd first, Cmd second) {
  if (!first) return second;
  if (!second) return first;
  return Cmd::Batch({std::move(first), std::move(second)});
}

}  // namespace

// The stack messages come back through the loop like any other command's message, so a push or
// pop takes effect one turn later and everything queued before it still reaches the old top.
Cmd PushScreen(ScreenPtr screen) {
  return Cmd::Task([screen = std::move(screen)]() -> Msg { return pushMsg{screen}; });
}

Cmd PopScreen() {
  return Cmd::Task([]() -> Msg { return popMsg{}; });
}

Cmd PopScreenWithResult(std::any value) {
  return Cmd::Task([value = std::move(value)]() -> Msg { return popMsg{value}; });
}

App::App(std::shared_ptr<const client::Client> client, ScreenPtr first) : client_(std::move(client)) {
  if (first) stack_.push_back(std::move(first));
}

Cmd App::Init() {
  if (stack_.empty()) return {};
  return stack_.back()->Init();
}

Cmd App::Update(const Msg& msg) {
  if (const auto* size = std::any_cast<term::WindowSizeMsg>(&msg)) {
    width_ = size->width;
    height_ = size->height;
    for (const ScreenPtr& screen : stack_) screen->Resize(width_, height_);
    return {};
  }
  if (const auto* key = std::any_cast<term::KeyMsg>(&msg); key != nullptr && key->key == "ctrl+c") {
    return Cmd::Quit();
  }
  if (const auto* push = std::any_cast<pushMsg>(&msg)) {
    if (!push->screen) return {};
    push->screen->Resize(width_, height_);
    stack_.push_back(push->screen);
    return stack_.back()->Init();
  }
  if (const auto* pop = std::any_cast<popMsg>(&msg)) {
    Cmd resumed;
    if (stack_.size() > 1) {
      stack_.pop_back();
      resumed = stack_.back()->Resumed();
    }
    if (!pop->result.has_value() || stack_.empty()) return resumed;
    return batchOf(std::move(resumed), stack_.back()->Update(resultMsg{*pop->result}));
  }
  if (stack_.empty()) return {};
  return stack_.back()->Update(msg);
}

std::string App::View() {
  if (stack_.empty()) return {};
  return stack_.back()->View();
}

void App::CloseAllSessions() {
  for (const ScreenPtr& screen : stack_) {
    if (auto* closer = dynamic_cast<Closer*>(screen.get())) closer->CloseSession();
  }
}

}  // namespace dorv::ui
