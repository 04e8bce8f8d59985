// The application shell: window sizes to every screen, ctrl+c quits, push and pop, the rest to the top.
#include "tui/ui/app.h"

#include <algorithm>
#include <utility>

#include "tui/text/width.h"
#include "tui/ui/fit_box.h"
#include "tui/ui/style.h"

namespace dorv::ui {

namespace {

// Skips an empty Cmd so a single command is not wrapped in a batch; two empty ones give an empty
// Cmd.
Cmd batchOf(Cmd first, Cmd second) {
  if (!first) return second;
  if (!second) return first;
  return Cmd::Batch({std::move(first), std::move(second)});
}

}  // namespace

// The stack messages are delivered on the loop before the next key, in the order asked, so every
// key typed ahead reaches the screen that is on top when it is handled, never one already left.
Cmd PushScreen(ScreenPtr screen) {
  return Cmd::Now([screen = std::move(screen)]() -> Msg { return pushMsg{screen}; });
}

Cmd PopScreen() {
  return Cmd::Now([]() -> Msg { return popMsg{}; });
}

// The value goes into the optional; PopScreen leaves it empty, and then no resultMsg is sent.
Cmd PopScreenWithResult(std::any value) {
  return Cmd::Now([value = std::move(value)]() -> Msg { return popMsg{value}; });
}

App::App(std::shared_ptr<const client::Client> client, ScreenPtr first) : client_(std::move(client)) {
  // With no first screen the stack stays empty, and Init, Update and View do nothing.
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
    // Every stacked screen is resized, not only the top, so one uncovered by a pop already has the
    // current size.
    for (const ScreenPtr& screen : stack_) screen->Resize(width_, height_);
    return {};
  }
  if (const auto* key = std::any_cast<term::KeyMsg>(&msg)) {
    // Checked before the help overlay, so ctrl+c quits even while help is open.
    if (key->key == "ctrl+c") return Cmd::Quit();
    if (help_open_) {
      help_open_ = false;
      return {};
    }
    const bool takesText = !stack_.empty() && stack_.back()->TakesText();
    // f1 always opens help; "?" opens it only when the top screen is not taking text.
    if (key->key == "f1" || (key->key == "?" && !takesText)) {
      help_open_ = true;
      return {};
    }
  }
  if (const auto* push = std::any_cast<pushMsg>(&msg)) {
    if (!push->screen) return {};
    // Sized to the last known window before Init, so the new screen can lay out from its first
    // call.
    push->screen->Resize(width_, height_);
    stack_.push_back(push->screen);
    return stack_.back()->Init();
  }
  if (const auto* pop = std::any_cast<popMsg>(&msg)) {
    Cmd resumed;
    // The bottom screen is never popped; with one screen left, a result goes back to that same
    // screen.
    if (stack_.size() > 1) {
      stack_.pop_back();
      resumed = stack_.back()->Resumed();
    }
    if (!pop->result.has_value() || stack_.empty()) return resumed;
    // Resumed comes first and the resultMsg second, as the Screen contract promises.
    return batchOf(std::move(resumed), stack_.back()->Update(resultMsg{*pop->result}));
  }
  if (stack_.empty()) return {};
  return stack_.back()->Update(msg);
}

std::string App::View() {
  if (stack_.empty()) return {};
  std::string view = stack_.back()->View();
  if (help_open_) return helpView(view);
  return view;
}

namespace {

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

}  // namespace

// The box of keys replaces the rows it covers; the top screen shows above and below it.
std::string App::helpView(const std::string& below) const {
  const std::vector<HelpKey> keys = stack_.back()->HelpKeys();
  std::size_t keyWidth = 0;
  // Display width, not bytes, so keys such as "↑/k" align by cells; every pad below is then
  // non-negative.
  for (const auto& k : keys) keyWidth = std::max(keyWidth, static_cast<std::size_t>(text::DisplayWidth(k.keys)));
  std::vector<BoxPart> parts{{titleStyle.Render("Keys on this screen"), 100}, {"", 0}};
  for (const auto& k : keys) {
    const std::string pad(keyWidth - static_cast<std::size_t>(text::DisplayWidth(k.keys)), ' ');
    parts.push_back({k.does, 50, 0, keyStyle.Render(k.keys) + pad + "  "});
  }
  if (keys.empty()) parts.push_back({"This screen has no keys of its own.", 50});
  parts.push_back({"", 0});
  parts.push_back({helpStyle.Render("Any key closes this help; ctrl+c quits."), 90});
  const std::vector<std::string> box = splitLines(FitBox(boxStyle, 64, width_, height_, parts));
  const std::vector<std::string> under = splitLines(below);
  std::string out;
  for (std::size_t i = 0; i < box.size(); ++i) {
    // All-blank rows of the box show the screen's row at the same index instead, so the screen
    // stays visible above and below the box; rows past the screen's last line stay blank.
    const bool blank = box[i].find_first_not_of(' ') == std::string::npos;
    if (i > 0) out += '\n';
    out += blank && i < under.size() ? under[i] : box[i];
  }
  return out;
}

void App::CloseAllSessions() {
  for (const ScreenPtr& screen : stack_) {
    // Only screens that also derive from Closer are closed, in stack order from the bottom.
    if (auto* closer = dynamic_cast<Closer*>(screen.get())) closer->CloseSession();
  }
}

}  // namespace dorv::ui
