// The live write stream screen: event lines, ending, closing, late messages and the picture.
#include "tui/ui/stream_screen.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/ui_screens/screen_test_util.h"
#include "tui/ui/style.h"

namespace dorv::ui {
namespace {

using namespace dorv::ui::testing;
using client::WriteEvent;
using term::KeyMsg;

// A stream session fed by the test: Next blocks until something is queued or the session closes.
class QueueSession : public client::StreamSession {
 public:
  using Outcome = std::expected<std::optional<WriteEvent>, client::DorvError>;

  // Appends under the lock and wakes every waiter, so a reader blocked in Next returns with this
  // outcome at once.
  void push(Outcome o) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(o));
    cv_.notify_all();
  }

  // Blocks until the queue has an item or Close has run. Items already queued are still handed out
  // after a close. Only an empty, closed queue gives the empty optional, which is the value an end
  // of stream carries. That is how Close turns a blocked read into an ordinary end.
  Outcome Next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    Outcome o = std::move(queue_.front());
    queue_.pop_front();
    return o;
  }

  // Counts every call. Only the first call sets closed_, wakes blocked readers and reports an
  // error. Repeat calls return no error, so closes() tells a single close apart from several.
  std::optional<client::DorvError> Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    if (closed_) return std::nullopt;
    closed_ = true;
    cv_.notify_all();
    return client::DorvError("close failed");  // a failing close must not matter to the screen
  }

  // The total number of Close calls, repeats included, unlike closed(), which only says whether
  // any call has happened.
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Guards queue_, closed_ and closes_. The screen's read task may run on another thread, as in
  // EscWakesTheBlockedRead, while the test thread calls Close.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> queue_;
  bool closed_ = false;
  int closes_ = 0;
};

// Seconds since the epoch: 50400 + 180 + 7 = 50587. Read in UTC this is 14:03:07, which is why
// every expected event line starts with "[14:03:07]".
constexpr std::time_t kAt140307 = 14 * 3600 + 3 * 60 + 7;

client::HiddenEntry sampleEntry() {
  client::HiddenEntry e;
  e.PID = 4321;
  e.FD = 5;
  e.Comm = "writer";
  e.Path = "/var/tmp/gone.log";
  return e;
}

// Sets the time zone to UTC before building the screen, so the fixed clock formats as 14:03:07.
// Resize(100, 30) gives the 100-column title bar and the body height that the view tests rely on.
std::shared_ptr<StreamScreen> newScreen(client::HiddenEntry e = sampleEntry()) {
  useTimeZone("UTC0");
  auto s = std::make_shared<StreamScreen>(std::make_shared<client::Client>(), std::move(e), [] { return kAt140307; });
  s->Resize(100, 30);
  return s;
}

// TID is fixed at 1. Ret is the size the line reports. Captured only matters when it is below Ret,
// as the cases below show.
WriteEvent event(int64_t ret, int64_t captured, bool writev, std::string b64) {
  WriteEvent ev;
  ev.TID = 1;
  ev.Ret = ret;
  ev.Captured = captured;
  ev.IsWritev = writev;
  ev.DataB64 = std::move(b64);
  return ev;
}

TEST(StreamScreen, EventLines) {
  struct Case {
    WriteEvent ev;
    std::string line;
  };
  // The "(showing first NB)" note appears only when Captured is below Ret, as in 8192/4096. It
  // does not appear for 2/5 or for -1/0. IsWritev changes the verb to "writev", and bytes that are
  // not printable are shown as backslash escapes inside the quotes.
  const Case cases[] = {
      {event(5, 5, false, "aGVsbG8="), "[14:03:07] write 5B: \"hello\""},
      {event(8192, 4096, false, "aGk="), "[14:03:07] write 8192B (showing first 4096B): \"hi\""},
      {event(-1, 0, false, ""), "[14:03:07] write -1B: \"\""},
      {event(3, 3, true, "YWJj"), "[14:03:07] writev 3B: \"abc\""},
      {event(2, 5, false, "aGk="), "[14:03:07] write 2B: \"hi\""},
      // A line feed, a tab, a double quote and the byte 0xFF.
      {event(4, 4, false, "CgkiDw=="), "[14:03:07] write 4B: \"\\n\\t\\\"\\x0f\""},
      {event(4, 4, false, "Cgki/w=="), "[14:03:07] write 4B: \"\\n\\t\\\"\\xff\""},
      // A damaged payload shows the whole groups before the fault.
      {event(6, 6, false, "aGVs!!!!"), "[14:03:07] write 6B: \"hel\""},
      {event(6, 6, false, "%%%%"), "[14:03:07] write 6B: \"\""},
  };
  for (const auto& c : cases) {
    auto screen = newScreen();
    // Each case gets a fresh screen, so lines() holds exactly this event's line. The message must
    // carry this screen's id, or it would be ignored.
    screen->Update(streamEventMsg{screen->id(), c.ev});
    ASSERT_EQ(screen->lines().size(), 1u);
    EXPECT_EQ(screen->lines().back(), c.line);
  }
}

TEST(StreamScreen, AttachThenReadOneEventAtATime) {
  auto screen = newScreen();
  auto session = std::make_shared<QueueSession>();

  // Attaching prints two header lines, naming PID 4321 and fd 5 from sampleEntry, and an empty
  // spacer. It returns a Task that performs one blocking Next.
  Cmd read = screen->Update(streamAttachedMsg{screen->id(), session});
  EXPECT_EQ(screen->lines(), (std::deque<std::string>{"[+] Attached to PID 4321 via ptrace (ravir) ...",
                                                       "[+] Watching write()/pwrite64()/writev() on fd 5 only", ""}));
  ASSERT_EQ(read.kind(), Cmd::Kind::Task);

  // The event is queued before runTask, so the read returns at once instead of blocking the test
  // thread.
  session->push(event(5, 5, false, "aGVsbG8="));
  Msg m = runTask(read);
  ASSERT_NE(std::any_cast<streamEventMsg>(&m), nullptr);
  // Handling an event returns the next read Task, so events are read one at a time in a chain.
  read = screen->Update(m);
  EXPECT_EQ(screen->lines().back(), "[14:03:07] write 5B: \"hello\"");
  ASSERT_EQ(read.kind(), Cmd::Kind::Task);

  // An empty optional marks the end. The screen prints "[+] stream ended" and returns no command,
  // which ends the chain.
  session->push(std::optional<WriteEvent>());
  m = runTask(read);
  EXPECT_FALSE(screen->Update(m));
  EXPECT_EQ(screen->lines().back(), "[+] stream ended");
  EXPECT_FALSE(session->closed()) << "the session stays open until the user leaves";

  // Esc pops with no result and closes the session. closes() == 1 shows the stream's end did not
  // close it earlier.
  const auto pop = popOf(screen->Update(KeyMsg{"esc"}));
  ASSERT_TRUE(pop.has_value());
  EXPECT_FALSE(pop->result.has_value());
  EXPECT_EQ(session->closes(), 1);
}

TEST(StreamScreen, DaemonErrorEndsReading) {
  auto screen = newScreen();
  auto session = std::make_shared<QueueSession>();
  const Cmd read = screen->Update(streamAttachedMsg{screen->id(), session});
  // The message carries a raw escape byte. The expected line shows it as the four characters \x1b
  // after a "[!] " prefix.
  session->push(std::unexpected(client::DorvError("malformed write event from daemon: bad \x1b")));
  const Msg m = runTask(read);
  ASSERT_NE(std::any_cast<streamErrMsg>(&m), nullptr);
  // An error returns no command, so reading stops. The session stays open until CloseSession.
  EXPECT_FALSE(screen->Update(m));
  EXPECT_EQ(screen->lines().back(), "[!] malformed write event from daemon: bad \\x1b");
  EXPECT_FALSE(session->closed());
  screen->CloseSession();
  EXPECT_TRUE(session->closed());
}

TEST(StreamScreen, EscWakesTheBlockedRead) {
  auto screen = newScreen();
  auto session = std::make_shared<QueueSession>();
  const Cmd read = screen->Update(streamAttachedMsg{screen->id(), session});
  Msg late;
  // Nothing is queued, so the reader thread blocks in Next. Esc closes the session, which wakes
  // that Next with an empty optional and lets join return.
  std::thread reader([&] { late = runTask(read); });
  screen->Update(KeyMsg{"esc"});
  reader.join();
  const auto* ev = std::any_cast<streamEventMsg>(&late);
  ASSERT_NE(ev, nullptr);
  EXPECT_FALSE(ev->ev.has_value());
  // The read's end reaches a newer stream screen, which takes no notice of it.
  auto newer = newScreen();
  // The new screen has a different id, so the late end is neither printed nor acted on.
  EXPECT_FALSE(newer->Update(late));
  EXPECT_TRUE(newer->lines().empty());
}

TEST(StreamScreen, MessagesOfAnotherStreamScreenAreIgnored) {
  auto old = newScreen();
  auto screen = newScreen();
  auto stray = std::make_shared<QueueSession>();
  // Each message type tagged with the old screen's id returns no command and adds nothing. The
  // view body stays a single empty line.
  EXPECT_FALSE(screen->Update(streamAttachedMsg{old->id(), stray}));
  EXPECT_FALSE(screen->Update(streamAttachErrMsg{old->id(), client::DorvError("x")}));
  EXPECT_FALSE(screen->Update(streamEventMsg{old->id(), event(1, 1, false, "YQ==")}));
  EXPECT_FALSE(screen->Update(streamEventMsg{old->id(), std::nullopt}));
  EXPECT_FALSE(screen->Update(streamErrMsg{old->id(), client::DorvError("x")}));
  EXPECT_TRUE(screen->lines().empty());
  EXPECT_EQ(plainLines(screen->View())[1], "");
  // A stray session is not taken: closing this screen does not touch it.
  screen->Update(KeyMsg{"esc"});
  EXPECT_EQ(stray->closes(), 0);
}

TEST(StreamScreen, OnlyEscLeaves) {
  auto screen = newScreen();
  // Keys are matched exactly. "[esc]", the text of the hint, is not the esc key.
  for (const char* k : {"q", "enter", "up", "down", "left", "right", "s", "[esc]"}) {
    EXPECT_FALSE(screen->Update(KeyMsg{k})) << k;
  }
  EXPECT_TRUE(popOf(screen->Update(KeyMsg{"esc"})).has_value());
}

TEST(StreamScreen, ClosingPathsCloseTheSessionOnce) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<StreamScreen>&)> leave;
  };
  // Every way out must close the session. Calling esc and then CloseSession closes twice, which
  // QueueSession accepts. In "screen dropped", reset releases the test's only pointer, and the
  // session is expected closed afterwards.
  const Case cases[] = {
      {"esc", [](auto& s) { s->Update(KeyMsg{"esc"}); }},
      {"CloseSession", [](auto& s) { s->CloseSession(); }},
      {"esc then CloseSession", [](auto& s) { s->Update(KeyMsg{"esc"}); s->CloseSession(); }},
      {"screen dropped", [](auto& s) { s.reset(); }},
  };
  for (const auto& c : cases) {
    auto screen = newScreen();
    auto session = std::make_shared<QueueSession>();
    screen->Update(streamAttachedMsg{screen->id(), session});
    c.leave(screen);
    EXPECT_TRUE(session->closed()) << c.name;
  }
}

TEST(StreamScreen, AttachErrorView) {
  auto screen = newScreen();
  // An attach failure returns no command. The view becomes the title, the "[!]" error line and the
  // hint.
  EXPECT_FALSE(screen->Update(streamAttachErrMsg{screen->id(), client::DorvError("could not start STREAM: broken pipe")}));
  const std::string view = screen->View();
  const auto lines = plainLines(view);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(" Live write stream -> PID 4321 (writer)  fd=5   was: /var/tmp/gone.log"));
  EXPECT_EQ(lines[1], "[!] could not start STREAM: broken pipe");
  EXPECT_EQ(lines[2], "[Esc] Back");
  // plainLines strips the styling, so this check on the raw view confirms the error line is drawn
  // in errorStyle.
  EXPECT_NE(view.find(errorStyle.Render("[!] could not start STREAM: broken pipe")), std::string::npos);
}

TEST(StreamScreen, ViewBeforeAttachAndTitleBar) {
  auto e = sampleEntry();
  // Comm carries a terminal title sequence, which the title bar must show escaped.
  e.Comm = "bad\x1b]2;t\x07";
  auto screen = newScreen(e);
  const std::string view = screen->View();
  const auto lines = plainLines(view);
  ASSERT_EQ(lines.size(), 3u);
  // The escaped title text is 79 columns wide, so 21 spaces pad it to the 100-column width.
  EXPECT_EQ(lines[0], " Live write stream -> PID 4321 (bad\\x1b]2;t\\x07)  fd=5   was: /var/tmp/gone.log" +
                          std::string(100 - 79, ' '));
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "[Esc] Back");
  EXPECT_EQ(text::DisplayWidth(lines[0]), 100);
}

TEST(StreamScreen, BodyShowsTheNewestLinesThatFit) {
  auto screen = newScreen();
  // Twenty body lines, "[!] 0" through "[!] 19".
  for (int i = 0; i < 20; ++i) screen->Update(streamErrMsg{screen->id(), client::DorvError(std::to_string(i))});
  struct Case {
    int height;
    int first;  // oldest line shown
  };
  // In these cases the body shows the newest height − 3 lines, but at least one. Height 10 shows 7
  // lines (13 to 19), height 22 shows 19 lines starting at 1, and heights 4, 3 and 0 each show
  // only "[!] 19".
  for (const Case c : {Case{10, 13}, Case{30, 0}, Case{23, 0}, Case{22, 1}, Case{4, 19}, Case{3, 19}, Case{0, 19}}) {
    screen->Resize(100, c.height);
    const auto lines = plainLines(screen->View());
    // The view is the title, the shown lines and the hint, which gives 20 − first + 2 lines.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(20 - c.first + 2)) << c.height;
    EXPECT_EQ(lines[1], "[!] " + std::to_string(c.first)) << c.height;
    EXPECT_EQ(lines[lines.size() - 2], "[!] 19") << c.height;
  }
}

TEST(StreamScreen, KeepsTheNewest10000Lines) {
  auto screen = newScreen();
  for (int i = 0; i < 10005; ++i) {
    screen->Update(streamErrMsg{screen->id(), client::DorvError(std::to_string(i))});
  }
  EXPECT_EQ(screen->lines().size(), kMaxStreamLines);
  EXPECT_EQ(screen->lines().front(), "[!] 5");
  EXPECT_EQ(screen->lines().back(), "[!] 10004");
}

}  // namespace
}  // namespace dorv::ui
