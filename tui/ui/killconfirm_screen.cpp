// The SIGKILL confirmation screen: a typed word, not a single key, stands between the user and the kill.
#include "tui/ui/killconfirm_screen.h"

#include <algorithm>

#include "tui/text/style.h"
#include "tui/ui/style.h"
#include "tui/widgets/text_input.h"

namespace dorv::ui {
namespace {

constexpr int kWordLimit = 32;

class KillConfirmScreen : public Screen {
 public:
  explicit KillConfirmScreen(std::string question) : question_(std::move(question)) {
    input_.Placeholder = "KILL";
    input_.CharLimit = kWordLimit;
  }

  Cmd Init() override { return input_.Focus(); }

  void Resize(int width, int height) override {
    width_ = width;
    height_ = height;
  }

  Cmd Update(const Msg& msg) override {
    if (const auto* key = std::any_cast<term::KeyMsg>(&msg)) {
      if (key->key == "esc") return PopScreenWithResult(false);
      // Exactly the four capitals: no trimming, no case folding.
      if (key->key == "enter") return PopScreenWithResult(input_.Value() == "KILL");
    }
    return input_.Update(msg);
  }

  std::string View() override {
    const std::string body = dangerStyle.Render(question_) + "\n\n" +
                             helpStyle.Render("Type KILL and press Enter to confirm, or Esc to cancel.") +
                             "\n\n" + input_.View();
    const std::string box = dangerBoxStyle.Width(std::min(width_ - 8, 76)).Render(body);
    return text::Place(width_, height_, 0.5, 0.5, box);
  }

 private:
  std::string question_;
  widgets::TextInput input_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace

ScreenPtr NewKillConfirmScreen(std::string question) {
  return std::make_shared<KillConfirmScreen>(std::move(question));
}

}  // namespace dorv::ui
