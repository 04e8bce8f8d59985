// The yes/no confirmation screen that guards truncating a file and sending SIGHUP.
#include "tui/ui/confirm_screen.h"

#include <atomic>
#include <optional>

#include "tui/ui/confirm_answer.h"
#include "tui/ui/fit_box.h"
#include "tui/ui/style.h"

namespace dorv::ui {
namespace {

constexpr int kMaxBoxWidth = 76;

// Answers once and closes: besides the question and its optional Asking it keeps only the size
// from Resize, which View passes to FitBox.
class ConfirmScreen : public Screen {
 public:
  ConfirmScreen(std::string question, std::optional<Asking> asking)
      : question_(std::move(question)), asking_(std::move(asking)) {}

  Cmd Init() override { return {}; }

  void Resize(int width, int height) override {
    width_ = width;
    height_ = height;
  }

  // Non-key messages and every key but y, n and esc return an empty Cmd, so the screen stays open.
  Cmd Update(const Msg& msg) override {
    const auto* key = std::any_cast<term::KeyMsg>(&msg);
    if (key == nullptr) return {};
    if (key->key == "y") return answer(asking_, true);
    if (key->key == "n" || key->key == "esc") return answer(asking_, false);
    return {};
  }

  std::string View() override {
    // When rows run short the blank part goes first, then the explanation (10) and the first line
    // (80) shrink before the keys line (90).
    return FitBox(boxStyle, kMaxBoxWidth, width_, height_,
                  questionParts(question_, {{"", 0}, {helpStyle.Render("[y] Yes    [n / Esc] Cancel"), 90}}));
  }

  std::vector<HelpKey> HelpKeys() const override {
    return {{"y", "yes: go ahead"}, {"n / esc", "no: cancel"}};
  }

 private:
  std::string question_;
  std::optional<Asking> asking_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace

unsigned NewTicket() {
  static std::atomic<unsigned> next{1};
  // Starts at 1; relaxed order is enough because only the uniqueness of each returned value
  // matters.
  return next.fetch_add(1, std::memory_order_relaxed);
}

Cmd answer(const std::optional<Asking>& asking, bool yes) {
  if (!asking) return PopScreenWithResult(yes);
  // The action and ticket go back unchanged so the screen below can tell this answer from one to
  // an older question.
  return PopScreenWithResult(confirmAnswer{asking->action, asking->ticket, yes});
}

std::vector<BoxPart> questionParts(const std::string& question, std::vector<BoxPart> after, const text::Style* style) {
  // The question's own line stays longest; its explanation gives way before the keys do.
  const auto split = question.find('\n');
  // For "Send?\n\nWhy" the head is "Send?", gap is true and rest is "Why", giving Send? at 80, a
  // blank at 0, Why at 10, then `after`.
  const std::string head = question.substr(0, split);
  std::string rest = split == std::string::npos ? "" : question.substr(split + 1);
  const bool gap = rest.starts_with('\n');
  while (rest.starts_with('\n')) rest.erase(0, 1);
  auto render = [&](const std::string& s) { return style != nullptr ? style->Render(s) : s; };
  std::vector<BoxPart> parts{{render(head), 80}};
  if (gap) parts.push_back({"", 0});
  if (!rest.empty()) parts.push_back({render(rest), 10});
  for (auto& p : after) parts.push_back(std::move(p));
  return parts;
}

ScreenPtr NewConfirmScreen(std::string question) {
  return std::make_shared<ConfirmScreen>(std::move(question), std::nullopt);
}

ScreenPtr NewConfirmScreen(std::string question, Asking asking) {
  return std::make_shared<ConfirmScreen>(std::move(question), std::move(asking));
}

}  // namespace dorv::ui
