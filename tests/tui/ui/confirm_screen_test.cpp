// The yes/no and the KILL confirmations: which keys answer, what they answer, and their boxes.
#include "tui/ui/confirm_screen.h"
#include "tui/ui/killconfirm_screen.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/tui/ui/screen_test_util.h"
#include "tui/text/width.h"
#include "tui/widgets/text_input.h"

namespace dorv::ui {
namespace {

using namespace dorv::ui::testing;
using term::KeyMsg;

TEST(ConfirmScreen, OnlyLowerCaseYNAndEscAnswer) {
  struct Case {
    std::string key;
    std::optional<bool> answer;
  };
  const Case cases[] = {
      {"y", true}, {"n", false}, {"esc", false},
      {"Y", std::nullopt}, {"N", std::nullopt}, {"alt+y", std::nullopt}, {"enter", std::nullopt},
      {"[y]", std::nullopt}, {" ", std::nullopt}, {"q", std::nullopt}, {"ctrl+y", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new screen is made for each key, so no case depends on an earlier one.
    auto screen = NewConfirmScreen("Sure?");
    const Cmd cmd = screen->Update(KeyMsg{c.key});
    EXPECT_EQ(answerOf(cmd), c.answer) << c.key;
    // When no answer is expected, the command must be empty, not merely some command that carries
    // no answer.
    if (!c.answer) {
      EXPECT_FALSE(cmd) << c.key;
    }
  }
  // Init, a stray resultMsg and a resize all return no command: only a key press can produce an
  // answer.
  auto screen = NewConfirmScreen("Sure?");
  EXPECT_FALSE(screen->Init());
  EXPECT_FALSE(screen->Update(resultMsg{true}));
  EXPECT_FALSE(screen->Update(term::WindowSizeMsg{80, 24}));
}

TEST(ConfirmScreen, BoxWidthFollowsTheTerminalUpTo76) {
  const std::string question = "Truncate it?\n\nA long explanation that goes on and on well beyond the width of any box so that it wraps.";
  struct Case {
    int width;
    int box;  // outer width, border included
  };
  // The outer width is the terminal width minus six, capped at 78. At 83 columns the box is 77, at
  // 84 and above it stays 78, and at 80 it is 74.
  const Case cases[] = {{120, 78}, {84, 78}, {83, 77}, {80, 74}};
  for (const auto& c : cases) {
    auto screen = NewConfirmScreen(question);
    screen->Resize(c.width, 30);
    const std::string view = screen->View();
    EXPECT_EQ(boxWidth(view), c.box) << c.width;
    const auto lines = plainLines(view);
    // The view is padded to exactly the height given to Resize.
    EXPECT_EQ(lines.size(), 30u);
    // Centred: as many blanks before the box as after it, give or take one.
    const auto top = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("╭") != std::string::npos; });
    ASSERT_NE(top, lines.end());
    const int left = static_cast<int>(top->find("╭"));
    // At width 80 the box is 74, leaving 6 columns, so a left margin of 3 gives 80 - 74 - 2*3 = 0.
    EXPECT_LE(std::abs(c.width - c.box - 2 * left), 1) << c.width;
  }
}

TEST(ConfirmScreen, ViewShowsQuestionAndHint) {
  auto screen = NewConfirmScreen("Send SIGHUP to PID 7 (nginx)?\n\nWell-behaved daemons reopen.");
  screen->Resize(100, 20);
  EXPECT_EQ(boxContent(screen->View()),
            (std::vector<std::string>{"Send SIGHUP to PID 7 (nginx)?", "", "Well-behaved daemons reopen.", "",
                                      "[y] Yes    [n / Esc] Cancel"}));
}

// Every size down to 20x6: exactly as many lines as the terminal, none wider, the question's
// first line and the way to answer always in sight; what gives way ends in an ellipsis.
TEST(ConfirmScreen, BothConfirmationsFitEveryTerminal) {
  // Long enough that it must wrap, and at small heights it must be cut.
  const std::string question =
      "SIGKILL PID 4242 (nginx)?\n\nThis terminates the process IMMEDIATELY \u2014 it cannot be caught, blocked, or "
      "handled, so there is no graceful shutdown and no chance to flush buffers or finish in-flight work.";
  struct Kind {
    const char* name;
    std::function<ScreenPtr()> make;
    const char* answer;  // a line that says how to answer (the yes/no hint or the input)
  };
  const Kind kinds[] = {
      {"yes/no", [&] { return NewConfirmScreen(question); }, "[y] Yes"},
      {"typed", [&] { return NewKillConfirmScreen(question); }, "> KILL"},
  };
  // 8x3 is below the smallest supported size and only checks the width bound; from 20x6 up the
  // full contract is checked.
  const std::pair<int, int> sizes[] = {{8, 3}, {20, 6}, {30, 8}, {40, 10}, {80, 24}, {250, 80}};
  for (const auto& k : kinds) {
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(w) + "x" + std::to_string(h));
      auto screen = k.make();
      // Init comes first so the typed screen's input is focused before it is sized and drawn.
      screen->Init();
      screen->Resize(w, h);
      const std::string view = screen->View();
      const auto lines = plainLines(view);
      if (w < 20) {
        // Below the smallest size supported the box still never grows wider than the terminal.
        EXPECT_LE(boxWidth(view), std::max(w, 3));
        continue;
      }
      ASSERT_EQ(static_cast<int>(lines.size()), h);
      // DisplayWidth measures terminal columns, not bytes, so multi-byte characters such as the
      // dash and the ellipsis count by how wide they are drawn.
      for (const auto& l : lines) EXPECT_LE(text::DisplayWidth(l), w) << l;
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      // Only the start of the question's first line is required, because narrow boxes may wrap or
      // cut the rest of it.
      EXPECT_NE(all.find("SIGKILL PID"), std::string::npos) << all;
      EXPECT_NE(all.find(k.answer), std::string::npos) << all;
      if (h < 24) {
        // Below 24 rows the test requires that some text was cut and that the cut is marked with
        // an ellipsis.
        EXPECT_NE(all.find("\u2026"), std::string::npos) << all;
      }
    }
  }
}

TEST(ConfirmScreen, HelpKeys) {
  std::vector<std::string> yesNo, typed;
  for (const auto& k : NewConfirmScreen("?")->HelpKeys()) yesNo.push_back(k.keys);
  for (const auto& k : NewKillConfirmScreen("?")->HelpKeys()) typed.push_back(k.keys);
  // The yes/no screen lists its two answers, while the typed screen lists the word, Enter and Esc.
  EXPECT_EQ(yesNo, (std::vector<std::string>{"y", "n / esc"}));
  EXPECT_EQ(typed, (std::vector<std::string>{"KILL", "enter", "esc"}));
  // TakesText is true only for the typed screen, whose letter keys go into its input instead of
  // answering.
  EXPECT_FALSE(NewConfirmScreen("?")->TakesText());
  EXPECT_TRUE(NewKillConfirmScreen("?")->TakesText());
}

// Types each character of `word` as its own key.
Cmd typeWord(const ScreenPtr& screen, const std::string& word) {
  // Only the command from the last key is returned and earlier ones are dropped; an empty word
  // returns a default Cmd.
  Cmd last;
  for (char ch : word) last = screen->Update(KeyMsg{std::string(1, ch)});
  return last;
}

TEST(KillConfirmScreen, OnlyTheExactWordConfirms) {
  struct Case {
    std::vector<std::string> keys;
    bool answer;
  };
  // A single "[KILL]" key counts as the whole word, and a backspace removes the stray X. Wrong
  // case, a leading or trailing space, an extra letter, an empty input or Esc all fail.
  const Case cases[] = {
      {{"K", "I", "L", "L", "enter"}, true},
      {{"[KILL]", "enter"}, true},
      {{"K", "I", "L", "L", "X", "backspace", "enter"}, true},
      {{"k", "i", "l", "l", "enter"}, false},
      {{"K", "i", "l", "L", "enter"}, false},
      {{" ", "K", "I", "L", "L", "enter"}, false},
      {{"K", "I", "L", "L", " ", "enter"}, false},
      {{"K", "I", "L", "L", "S", "enter"}, false},
      {{"enter"}, false},  // the placeholder is not a value
      {{"K", "I", "L", "L", "esc"}, false},
  };
  for (const auto& c : cases) {
    auto screen = NewKillConfirmScreen("SIGKILL PID 9 (x)?");
    screen->Init();
    Cmd cmd;
    std::string joined;
    for (const auto& k : c.keys) {
      cmd = screen->Update(KeyMsg{k});
      joined += k + ",";
    }
    // answerOf reads only the command from the final key, so the last key decides each case;
    // joined only labels the failure message.
    EXPECT_EQ(answerOf(cmd), c.answer) << joined;
  }
}

TEST(KillConfirmScreen, YAndNAreTextNotAnswers) {
  auto screen = NewKillConfirmScreen("SIGKILL?");
  screen->Init();
  // On the typed screen these keys are text: each goes into the input and pops nothing.
  for (const char* k : {"y", "n", "Y", "q"}) {
    EXPECT_EQ(popOf(screen->Update(KeyMsg{k})), std::nullopt) << k;
  }
  screen->Resize(100, 20);
  // The last box line is the input, after "> ", holding the four keys in the order typed.
  EXPECT_EQ(boxContent(screen->View()).back(), "> ynYq");
}

TEST(KillConfirmScreen, InputHoldsAtMost32Characters) {
  auto screen = NewKillConfirmScreen("SIGKILL?");
  screen->Init();
  // Forty characters are typed, and the view shows that only the first 32 are kept.
  typeWord(screen, std::string(40, 'A'));
  screen->Resize(100, 20);
  EXPECT_EQ(boxContent(screen->View()).back(), "> " + std::string(32, 'A'));
}

TEST(KillConfirmScreen, InitFocusesAndBlinkTicksReachTheInput) {
  auto screen = NewKillConfirmScreen("SIGKILL?");
  // Init returns a Tick command whose function, when called, yields a BlinkMsg.
  const Cmd first = screen->Init();
  ASSERT_EQ(first.kind(), Cmd::Kind::Tick);
  const Msg tick = first.fn()();
  ASSERT_NE(std::any_cast<widgets::BlinkMsg>(&tick), nullptr);
  screen->Resize(100, 20);
  const std::string shown = screen->View();
  // Right after Init the first letter of the placeholder is drawn highlighted as the cursor.
  EXPECT_NE(shown.find("\x1b[7mK\x1b[0m"), std::string::npos);
  // Feeding the tick back schedules another Tick and turns the highlight off, so blinking goes on
  // only while ticks are returned to the screen.
  const Cmd next = screen->Update(tick);
  EXPECT_EQ(next.kind(), Cmd::Kind::Tick);
  EXPECT_EQ(screen->View().find("\x1b[7mK\x1b[0m"), std::string::npos);
}

TEST(KillConfirmScreen, View) {
  auto screen = NewKillConfirmScreen("SIGKILL PID 9 (x)?\n\nThis terminates the process.");
  screen->Init();
  screen->Resize(100, 24);
  // The instruction line and the input follow the question, each after a blank line.
  EXPECT_EQ(boxContent(screen->View()),
            (std::vector<std::string>{"SIGKILL PID 9 (x)?", "", "This terminates the process.", "",
                                      "Type KILL and press Enter to confirm, or Esc to cancel.", "", "> KILL"}));
  screen->Resize(80, 24);
  // The typed screen keeps the yes/no width rule: 80 columns gives a 74-wide box.
  EXPECT_EQ(boxWidth(screen->View()), 74);
}

}  // namespace
}  // namespace dorv::ui
