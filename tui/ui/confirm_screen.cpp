// The yes/no confirmation screen that guards truncating a file and sending SIGHUP.
#include "tui/ui/confirm_screen.h"

#include <algorithm>

#include "tui/text/style.h"
#include "tui/ui/style.h"

namespace dorv::ui {
namespace {

class ConfirmScreen : public Screen {
 public:
  explicit ConfirmScreen(std::string question) : question_(std::move(question)) {}

  Cmd Init() override { return {}; }

  void Resize(int width, int height) override {
    width_ = width;
    height_ = height;
  }

  Cmd Update(const Msg& msg) override {
    const auto* key = std::any_cast<term::KeyMsg>(&msg);
    if (key == nullptr) return {};
    if (key->key == "y") return PopScreenWithResult(true);
    if (key->key == "n" || key->key == "esc") return PopScreenWithResult(false);
    return {};
  }

  std::string View() override {
    const std::string hint = helpStyle.Render("[y] Yes    [n / Esc] Cancel");
    const std::string box = boxStyle.Width(std::min(width_ - 8, 76)).Render(question_ + "\n\n" + hint);
    return text::Place(width_, height_, 0.5, 0.5, box);
  }

 private:
  std::string question_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace

ScreenPtr NewConfirmScreen(std::string question) {
  return std::make_shared<ConfirmScreen>(std::move(question));
}

}  // namespace dorv::ui
