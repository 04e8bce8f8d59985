// The shell: sizes to every screen, ctrl+c, push and pop with and without results, the rest to the top.
#include "tui/ui/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace dorv::ui {
namespace {

// Every call a screen receives, in order, across all screens of a test.
using Journal = std::vector<std::string>;

// Marks the messages that test commands produce, so the text shows which command ran.
struct MarkMsg {
  std::string text;
};

// Logs every call into the shared journal under its name; Init, Resumed and answers to results
// return tasks yielding MarkMsg, so tests can see whether the App hands those commands on.
class RecordingScreen : public Screen {
 public:
  RecordingScreen(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}

  Cmd Init() override {
    journal_->push_back(name_ + ".Init");
    return Cmd::Task([n = name_]() -> Msg { return MarkMsg{n + " started"}; });
  }
  void Resize(int width, int height) override {
    journal_->push_back(name_ + ".Resize " + std::to_string(width) + "x" + std::to_string(height));
  }
  Cmd Update(const Msg& msg) override {
    // any_cast on a pointer yields null on a type mismatch, so at most one of the checks below
    // names the value, and any other type logs "?".
    if (const auto* r = std::any_cast<resultMsg>(&msg)) {
      std::string v = "?";
      if (const auto* b = std::any_cast<bool>(&r->value)) v = *b ? "true" : "false";
      if (const auto* s = std::any_cast<std::string>(&r->value)) v = "\"" + *s + "\"";
      if (const auto* i = std::any_cast<int>(&r->value)) v = std::to_string(*i);
      journal_->push_back(name_ + ".Update result " + v);
      return Cmd::Task([]() -> Msg { return MarkMsg{"after result"}; });
    }
    if (const auto* k = std::any_cast<term::KeyMsg>(&msg)) {
      journal_->push_back(name_ + ".Update key " + k->key);
    } else if (const auto* m = std::any_cast<MarkMsg>(&msg)) {
      journal_->push_back(name_ + ".Update mark " + m->text);
    } else {
      journal_->push_back(name_ + ".Update other");
    }
    // Other messages ask for nothing, giving an empty command.
    return {};
  }
  std::string View() override { return name_ + " view"; }
  Cmd Resumed() override {
    journal_->push_back(name_ + ".Resumed");
    return Cmd::Task([]() -> Msg { return MarkMsg{"resumed"}; });
  }

 protected:
  std::string name_;
  std::shared_ptr<Journal> journal_;
};

// Also a Closer, so CloseAllSessions can find it in the stack.
class ClosingScreen : public RecordingScreen, public Closer {
 public:
  using RecordingScreen::RecordingScreen;
  void CloseSession() override { journal_->push_back(name_ + ".CloseSession"); }
};

// The messages a command produces, tasks run in place and batches flattened.
std::vector<Msg> messagesOf(const Cmd& cmd) {
  std::vector<Msg> out;
  // Tasks run at once and batches are flattened in order by recursion; any other kind gives no
  // messages.
  switch (cmd.kind()) {
    case Cmd::Kind::Task:
      out.push_back(cmd.fn()());
      break;
    case Cmd::Kind::Batch:
      for (const Cmd& c : cmd.children()) {
        auto more = messagesOf(c);
        out.insert(out.end(), more.begin(), more.end());
      }
      break;
    default:
      break;
  }
  return out;
}

// Feeds a command's messages back to the shell, as the loop would one turn later.
void deliver(App& app, const Cmd& cmd) {
  for (const Msg& m : messagesOf(cmd)) app.Update(m);
}

// Each test gets a fresh journal and an App holding only the bottom screen, with null passed as
// the App's first argument.
struct Fixture {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<RecordingScreen> bottom = std::make_shared<RecordingScreen>("bottom", journal);
  App app{nullptr, bottom};

  ScreenPtr screen(const std::string& name) { return std::make_shared<RecordingScreen>(name, journal); }
  // The push goes through PushScreen's task and back into Update, as the loop would run it.
  void push(const std::string& name) { deliver(app, PushScreen(screen(name))); }
};

TEST(App, InitAndViewAreTheTopScreens) {
  Fixture f;
  // Init starts only the bottom screen and returns that screen's command.
  Cmd init = f.app.Init();
  EXPECT_EQ(*f.journal, (Journal{"bottom.Init"}));
  auto msgs = messagesOf(init);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::any_cast<MarkMsg>(msgs[0]).text, "bottom started");
  EXPECT_EQ(f.app.View(), "bottom view");
  f.push("detail");
  EXPECT_EQ(f.app.View(), "detail view");
}

TEST(App, WindowSizeResizesEveryScreenBottomFirstAndReachesNoUpdate) {
  Fixture f;
  f.push("detail");
  f.push("confirm");
  f.journal->clear();
  Cmd cmd = f.app.Update(term::WindowSizeMsg{120, 40});
  // A size message stops in the App, which returns no command.
  EXPECT_FALSE(cmd);
  EXPECT_EQ(*f.journal,
            (Journal{"bottom.Resize 120x40", "detail.Resize 120x40", "confirm.Resize 120x40"}));
}

TEST(App, PushResizesWithTheLastSizeAndStartsTheNewTop) {
  Fixture f;
  f.push("early");
  f.app.Update(term::WindowSizeMsg{80, 24});
  f.journal->clear();
  // The stack is now bottom, early and late: the new screen gets the last size before its Init,
  // and Init's command is returned.
  Cmd init = f.app.Update(pushMsg{f.screen("late")});
  EXPECT_EQ(*f.journal, (Journal{"late.Resize 80x24", "late.Init"}));
  EXPECT_EQ(std::any_cast<MarkMsg>(messagesOf(init).at(0)).text, "late started");
  EXPECT_EQ(f.app.stack().size(), 3u);
}

TEST(App, PushBeforeAnySizeGivesZeroByZero) {
  Fixture f;
  f.push("detail");
  // Before any size arrives, the remembered size is 0 by 0.
  EXPECT_EQ(*f.journal, (Journal{"detail.Resize 0x0", "detail.Init"}));
}

TEST(App, PushAndPopTakeEffectOnlyWhenTheirMessageComesBack) {
  Fixture f;
  // PushScreen only builds a task; until its message is delivered, the stack stays at one and
  // messages still reach the bottom screen.
  Cmd push = PushScreen(f.screen("detail"));
  ASSERT_EQ(push.kind(), Cmd::Kind::Task);
  f.app.Update(MarkMsg{"scan result"});
  EXPECT_EQ(f.app.stack().size(), 1u);
  EXPECT_EQ(f.journal->back(), "bottom.Update mark scan result");
  deliver(f.app, push);
  // PopScreen works the same way: detail keeps receiving until the pop message is delivered.
  Cmd pop = PopScreen();
  f.app.Update(MarkMsg{"tick"});
  EXPECT_EQ(f.journal->back(), "detail.Update mark tick");
  deliver(f.app, pop);
  EXPECT_EQ(f.app.stack().size(), 1u);
}

TEST(App, CtrlCQuitsAndNoScreenSeesIt) {
  Fixture f;
  f.push("confirm");
  f.journal->clear();
  // ctrl+c is caught before any screen, while a plain "c" passes on.
  Cmd cmd = f.app.Update(term::KeyMsg{"ctrl+c"});
  EXPECT_EQ(cmd.kind(), Cmd::Kind::Quit);
  EXPECT_TRUE(f.journal->empty());
  f.app.Update(term::KeyMsg{"c"});
  EXPECT_EQ(*f.journal, (Journal{"confirm.Update key c"}));
}

TEST(App, PopResumesTheScreenBelowThenHandsItTheResult) {
  struct Case {
    Cmd pop;
    Journal want;
  } cases[] = {
      {PopScreen(), {"bottom.Resumed"}},
      {PopScreenWithResult(false), {"bottom.Resumed", "bottom.Update result false"}},
      {PopScreenWithResult(true), {"bottom.Resumed", "bottom.Update result true"}},
      {PopScreenWithResult(0), {"bottom.Resumed", "bottom.Update result 0"}},
      {PopScreenWithResult(std::string()), {"bottom.Resumed", "bottom.Update result \"\""}},
      {PopScreenWithResult(std::string("Freed 1.0K (PID 4, fd 3)")),
       {"bottom.Resumed", "bottom.Update result \"Freed 1.0K (PID 4, fd 3)\""}},
  };
  for (Case& c : cases) {
    Fixture f;
    f.push("detail");
    f.journal->clear();
    // Each case uses a fresh fixture with detail on top and applies the pop message directly; the
    // screen below is resumed before it sees any result.
    Cmd cmd = f.app.Update(messagesOf(c.pop).at(0));
    EXPECT_EQ(*f.journal, c.want) << c.want.back();
    EXPECT_EQ(f.app.stack().size(), 1u);
    // The resumed screen's command and its answer to the result both reach the loop.
    std::vector<std::string> marks;
    // Both commands come back as one: Resumed's mark first, then the mark answering the result.
    for (const Msg& m : messagesOf(cmd)) marks.push_back(std::any_cast<MarkMsg>(m).text);
    std::vector<std::string> want{"resumed"};
    if (c.want.size() > 1) want.push_back("after result");
    EXPECT_EQ(marks, want);
  }
}

TEST(App, PopWithOneScreenRemovesNothingButStillHandsOverTheResult) {
  Fixture f;
  // With only the bottom screen, nothing is popped and Resumed is not called, but the result still
  // arrives.
  f.app.Update(messagesOf(PopScreenWithResult(std::string("done"))).at(0));
  EXPECT_EQ(*f.journal, (Journal{"bottom.Update result \"done\""}));
  f.app.Update(messagesOf(PopScreen()).at(0));
  EXPECT_EQ(f.app.stack().size(), 1u);
  EXPECT_EQ(f.app.View(), "bottom view");
}

TEST(App, OtherMessagesGoToTheTopScreenOnly) {
  Fixture f;
  f.push("detail");
  f.journal->clear();
  f.app.Update(MarkMsg{"scan result"});
  f.app.Update(term::KeyMsg{"q"});
  // Even a bare int goes to the top screen.
  f.app.Update(42);
  EXPECT_EQ(*f.journal,
            (Journal{"detail.Update mark scan result", "detail.Update key q", "detail.Update other"}));
}

TEST(App, CloseAllSessionsClosesEveryCloserBottomFirst) {
  Fixture f;
  // Closers are closed bottom first; detail and the bottom screen are not Closers and are skipped.
  deliver(f.app, PushScreen(std::make_shared<ClosingScreen>("stream1", f.journal)));
  f.push("detail");
  deliver(f.app, PushScreen(std::make_shared<ClosingScreen>("stream2", f.journal)));
  f.journal->clear();
  f.app.CloseAllSessions();
  EXPECT_EQ(*f.journal, (Journal{"stream1.CloseSession", "stream2.CloseSession"}));
}

TEST(App, PoppedScreenIsDroppedWithoutClosing) {
  Fixture f;
  auto stream = std::make_shared<ClosingScreen>("stream", f.journal);
  deliver(f.app, PushScreen(stream));
  deliver(f.app, PopScreen());
  f.journal->clear();
  f.app.CloseAllSessions();
  EXPECT_TRUE(f.journal->empty());
  // A use count of one means the App kept no reference after the pop, and dropping it called no
  // CloseSession.
  EXPECT_EQ(stream.use_count(), 1);
}


// A screen that names its keys and may take typed text.
class KeyedScreen : public RecordingScreen {
 public:
  // The view is 24 lines, as tall as the 80x24 window the help test uses, so the overlay must keep
  // the view at that height.
  KeyedScreen(std::string name, std::shared_ptr<Journal> journal, bool takesText)
      : RecordingScreen(std::move(name), std::move(journal)), takes_text_(takesText) {}
  std::vector<HelpKey> HelpKeys() const override { return {{"s", "stream"}, {"esc", "back to the list"}}; }
  bool TakesText() const override { return takes_text_; }
  std::string View() override {
    std::string v;
    for (int i = 0; i < 24; ++i) v += (i ? "\n" : "") + name_ + " line " + std::to_string(i);
    return v;
  }

 private:
  bool takes_text_;
};

TEST(App, HelpOverlay) {
  struct Case {
    bool takesText;
    std::string key;
    bool opens;
  };
  // "?" opens help only on a screen that does not take text; f1 opens it always; "h" never does.
  const Case cases[] = {
      {false, "?", true}, {false, "f1", true}, {true, "f1", true}, {true, "?", false}, {false, "h", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + (c.takesText ? " (takes text)" : ""));
    Fixture f;
    f.app.Update(term::WindowSizeMsg{80, 24});
    deliver(f.app, PushScreen(std::make_shared<KeyedScreen>("detail", f.journal, c.takesText)));
    f.journal->clear();
    f.app.Update(term::KeyMsg{c.key});
    // An opening key is not passed to the screen, while a key that does not open goes through as
    // usual.
    EXPECT_EQ(f.app.helpOpen(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(*f.journal, (Journal{"detail.Update key " + c.key}));
      continue;
    }
    EXPECT_TRUE(f.journal->empty());
    const std::string view = f.app.View();
    // 23 newlines mean 24 lines, the window height, shared by the help box and the screen's own
    // lines.
    EXPECT_EQ(std::count(view.begin(), view.end(), '\n'), 23);
    EXPECT_NE(view.find("back to the list"), std::string::npos);
    // The screen shows above and below the box.
    EXPECT_NE(view.find("detail line 0"), std::string::npos);
    // Messages that are not keys still reach the screen; the next key only closes the help.
    f.app.Update(MarkMsg{"scan result"});
    // This key only closes the help and never reaches the screen.
    f.app.Update(term::KeyMsg{"t"});
    EXPECT_FALSE(f.app.helpOpen());
    EXPECT_EQ(*f.journal, (Journal{"detail.Update mark scan result"}));
    EXPECT_EQ(f.app.View().find("back to the list"), std::string::npos);
    // ctrl+c still quits with the help open.
    f.app.Update(term::KeyMsg{"f1"});
    EXPECT_EQ(f.app.Update(term::KeyMsg{"ctrl+c"}).kind(), Cmd::Kind::Quit);
  }
}

TEST(App, HelpFitsSmallTerminals) {
  // From 20x6 to 250x80, the view keeps exactly the window's height and still shows the word
  // "Keys".
  for (const auto& [w, h] : {std::pair{20, 6}, std::pair{40, 10}, std::pair{250, 80}}) {
    Fixture f;
    f.app.Update(term::WindowSizeMsg{w, h});
    deliver(f.app, PushScreen(std::make_shared<KeyedScreen>("detail", f.journal, false)));
    f.app.Update(term::KeyMsg{"?"});
    const std::string view = f.app.View();
    EXPECT_EQ(std::count(view.begin(), view.end(), '\n'), h - 1) << w;
    EXPECT_NE(view.find("Keys"), std::string::npos) << w;
  }
}

}  // namespace
}  // namespace dorv::ui
