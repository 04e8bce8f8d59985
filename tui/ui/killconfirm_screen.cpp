// The typed confirmation screen: a typed word, not a single key, stands between the user and a
// signal that ends the process (SIGKILL, or SIGHUP to a process that does not handle it).
#include "tui/ui/killconfirm_screen.h"

#include <optional>

#include <fmt/format.h>

#include "tui/ui/confirm_answer.h"
#include "tui/ui/fit_box.h"
#include "tui/ui/style.h"
#include "tui/widgets/text_input.h"

namespace dorv::ui {
namespace {

constexpr int kWordLimit = 32;
constexpr int kMaxBoxWidth = 76;

class TypedConfirmScreen : public Screen {
 public:
  TypedConfirmScreen(std::string question, std::string word, std::optional<Asking> asking)
      : question_(std::move(question)), word_(std::move(word)), asking_(std::move(asking)) {
    input_.Placeholder = word_;
    input_.CharLimit = kWordLimit;
  }

  Cmd Init() override { return input_.Focus(); }

  void Resize(int width, int height) override {
    width_ = width;
    height_ = height;
  }

  Cmd Update(const Msg& msg) override {
    if (const auto* key = std::any_cast<term::KeyMsg>(&msg)) {
      if (key->key == "esc") return answer(asking_, false);
      // Exactly the word: no trimming, no case folding.
      if (key->key == "enter") return answer(asking_, input_.Value() == word_);
    }
    return input_.Update(msg);
  }

  std::string View() override {
    const std::string hint = fmt::format("Type {} and press Enter to confirm, or Esc to cancel.", word_);
    return FitBox(dangerBoxStyle, kMaxBoxWidth, width_, height_,
                  questionParts(question_, {{"", 0}, {helpStyle.Render(hint), 70}, {"", 0}, {input_.View(), 100}},
                                &dangerStyle));
  }

  std::vector<HelpKey> HelpKeys() const override {
    return {{word_, "type the word to confirm"}, {"enter", "confirm when the word is typed"}, {"esc", "cancel"}};
  }

  bool TakesText() const override { return true; }

 private:
  std::string question_;
  std::string word_;
  std::optional<Asking> asking_;
  widgets::TextInput input_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace

ScreenPtr NewKillConfirmScreen(std::string question) {
  return std::make_shared<TypedConfirmScreen>(std::move(question), "KILL", std::nullopt);
}

ScreenPtr NewTypedConfirmScreen(std::string question, std::string word, Asking asking) {
  return std::make_shared<TypedConfirmScreen>(std::move(question), std::move(word), std::move(asking));
}

}  // namespace dorv::ui
