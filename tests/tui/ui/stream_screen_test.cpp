// The live write stream screen: event lines, ending, closing, late messages and the picture.
#include "tui/ui/stream_screen.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/tui/ui/screen_test_util.h"
#include "tui/term/mouse.h"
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

  // Queues an outcome and wakes any Next waiting on another thread; the lock lets tests push while
  // a read is blocked.
  void push(Outcome o) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(o));
    cv_.notify_all();
  }

  Outcome Next() override {
    std::unique_lock lock(mu_);
    // Waits until an outcome is queued or the session is closed, so a Close from another thread
    // ends a blocked read.
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // Closed with nothing queued gives the stream's end, an empty optional, not an error; outcomes
    // queued before the close are still returned first.
    if (queue_.empty()) return std::nullopt;
    Outcome o = std::move(queue_.front());
    queue_.pop_front();
    return o;
  }

  // Counts every call, but only the first one marks the session closed and wakes the reader; later
  // calls return no error.
  std::optional<client::DorvError> Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    if (closed_) return std::nullopt;
    closed_ = true;
    cv_.notify_all();
    // The first close reports an error so the tests show the screen does not surface it.
    return client::DorvError("close failed");  // a failing close must not matter to the screen
  }

  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> queue_;
  bool closed_ = false;
  // Counts repeated calls too, so a test can tell whether a session was closed never or once.
  int closes_ = 0;
};


// Seconds after midnight for 14:03:07; with the zone set to UTC this is the time every event line
// starts with.
constexpr std::time_t kAt140307 = 14 * 3600 + 3 * 60 + 7;

client::HiddenEntry sampleEntry() { return heldFile(4321, 5, "writer", "/var/tmp/gone.log"); }

// The time zone is set to UTC before the screen is built so the fixed clock formats as 14:03:07.
// The caller's ticks reach the screen; the default is an empty one.
std::shared_ptr<StreamScreen> newScreen(client::HiddenEntry e = sampleEntry(), StreamScreen::Ticks ticks = {}) {
  useTimeZone("UTC0");
  auto s = std::make_shared<StreamScreen>(std::make_shared<client::Client>(), std::move(e), [] { return kAt140307; },
                                          std::move(ticks));
  s->Resize(100, 30);
  return s;
}

// Ret is what the call returned, Captured how many bytes were kept, and DataB64 those bytes in
// base64. TID is fixed because no test reads it.
WriteEvent event(int64_t ret, int64_t captured, bool writev, std::string b64) {
  WriteEvent ev;
  ev.TID = 1;
  ev.Ret = ret;
  ev.Captured = captured;
  ev.IsWritev = writev;
  ev.DataB64 = std::move(b64);
  return ev;
}

// The two non-write kinds: a count of writes not shown, and the holder's exit.
WriteEvent dropped(uint64_t n) { return WriteEvent{.Kind = client::StreamEventKind::Dropped, .Dropped = n}; }
WriteEvent exited() { return WriteEvent{.Kind = client::StreamEventKind::Exited}; }

// Lines that need no session: each error message adds one.
void addLines(StreamScreen& s, int from, int to) {
  // Each error message carries the screen's own id, so it is accepted and adds one "[!] n" line;
  // this gives numbered lines without attaching.
  for (int i = from; i < to; ++i) s.Update(streamErrMsg{s.id(), client::DorvError(std::to_string(i))});
}

std::shared_ptr<StreamScreen> screenWithLines(int n, int width, int height) {
  auto s = newScreen();
  s->Resize(width, height);
  addLines(*s, 0, n);
  return s;
}

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The body rows of the picture, between the two header lines and the key-hint line.
std::vector<std::string> bodyOf(StreamScreen& s) {
  // The first two lines of the picture are the title and the status, and the last is the key
  // hints.
  const auto lines = plainLines(s.View());
  // With fewer than three lines the range below would be invalid.
  if (lines.size() < 3) return {};
  std::vector<std::string> body;
  // Trailing blanks are cut because lines are padded to the width.
  for (auto it = lines.begin() + 2; it != lines.end() - 1; ++it) body.push_back(trimRight(*it));
  return body;
}

// Lines shown once attached, before the daemon names an engine: the ptrace attach line, the
// watched calls, a caveat and a blank separator.
const std::deque<std::string> kAttachLines = {
    "[+] Attached to PID 4321 via ptrace (ravir) ...", "[+] Watching write()/pwrite64()/writev() on fd 5 only",
    "[i] writes through io_uring, aio, splice, sendfile or mmap are not shown", ""};

TEST(StreamScreen, EventLines) {
  struct Case {
    WriteEvent ev;
    std::string line;
  };
  // The header shows Ret, and "showing first" appears only when Captured is below Ret: 8192
  // returned with 4096 captured gets it, 2 returned with 5 captured does not. The payload is
  // decoded and then quoted, so control bytes print as escapes.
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
  // A fresh screen for each case, so the event makes its only line.
  for (const auto& c : cases) {
    auto screen = newScreen();
    screen->Update(streamEventMsg{screen->id(), c.ev});
    ASSERT_EQ(screen->lines().size(), 1u);
    EXPECT_EQ(screen->lines().back(), c.line);
  }
}

TEST(StreamScreen, AttachThenReadOneEventAtATime) {
  auto screen = newScreen();
  auto session = std::make_shared<QueueSession>();

  // Attaching adds the attach lines and returns the first read as a task; runTask runs it here and
  // blocks in Next until something is queued.
  Cmd read = screen->Update(streamAttachedMsg{screen->id(), session});
  EXPECT_EQ(screen->lines(), kAttachLines);
  ASSERT_EQ(read.kind(), Cmd::Kind::Task);

  // Queued before the task runs, so Next returns at once.
  session->push(event(5, 5, false, "aGVsbG8="));
  Msg m = runTask(read);
  ASSERT_NE(std::any_cast<streamEventMsg>(&m), nullptr);
  Cmd next = screen->Update(m);
  EXPECT_EQ(screen->lines().back(), "[14:03:07] write 5B: \"hello\"");
  // The first write also starts the rates' timer beside the next read.
  ASSERT_EQ(next.kind(), Cmd::Kind::Batch);
  ASSERT_EQ(next.children().size(), 2u);
  // The batch's first child is the next blocking read, which this test runs in turn.
  read = next.children()[0];
  ASSERT_EQ(read.kind(), Cmd::Kind::Task);
  EXPECT_EQ(next.children()[1].kind(), Cmd::Kind::Tick);

  // An empty optional is the daemon ending the stream; the screen stops reading and returns no
  // command.
  session->push(std::optional<WriteEvent>());
  m = runTask(read);
  EXPECT_FALSE(screen->Update(m));
  EXPECT_EQ(screen->lines().back(), "[+] stream ended");
  EXPECT_FALSE(session->closed()) << "the session stays open until the user leaves";

  // Esc pops with no result and closes the session, the first and only close here.
  const auto pop = popOf(screen->Update(KeyMsg{"esc"}));
  ASSERT_TRUE(pop.has_value());
  EXPECT_FALSE(pop->result.has_value());
  EXPECT_EQ(session->closes(), 1);
}

// What each outcome of Next adds to the stream, and whether reading goes on after it.
TEST(StreamScreen, OutcomesOfARead) {
  struct Case {
    const char* name;
    QueueSession::Outcome outcome;
    std::string line;
    bool readsOn;
  };
  // Only dropped counts keep reading; an exit, an end or any error stops it. A count of 1 takes
  // the singular. Error text is quoted, so an escape byte shows as \x1b.
  const Case cases[] = {
      {"dropped writes", dropped(120), "[!] 120 writes not shown: the viewer fell behind", true},
      {"one dropped write", dropped(1), "[!] 1 write not shown: the viewer fell behind", true},
      {"the holder exited", exited(), "[+] stream ended: process 4321 has exited", false},
      {"the daemon closed", std::optional<WriteEvent>(), "[+] stream ended", false},
      {"the daemon's error", std::unexpected(client::DorvError("fd 5 of process 4321 now holds another file")),
       "[!] fd 5 of process 4321 now holds another file", false},
      {"malformed line", std::unexpected(client::DorvError("malformed response from daemon: bad \x1b")),
       "[!] malformed response from daemon: bad \\x1b", false},
      {"over-long line", std::unexpected(client::DorvError("reply line from daemon longer than 1 MiB")),
       "[!] reply line from daemon longer than 1 MiB", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto screen = newScreen();
    auto session = std::make_shared<QueueSession>();
    const Cmd read = screen->Update(streamAttachedMsg{screen->id(), session});
    session->push(c.outcome);
    const Cmd next = screen->Update(runTask(read));
    EXPECT_EQ(screen->lines().back(), c.line);
    // None means no further read was started.
    EXPECT_EQ(next.kind(), c.readsOn ? Cmd::Kind::Task : Cmd::Kind::None);
    EXPECT_FALSE(session->closed()) << "the session stays open until the user leaves";
    // No Esc is pressed in this loop, so CloseSession ends the session before the next case.
    screen->CloseSession();
    EXPECT_TRUE(session->closed());
  }
}

// The attach lines speak of ptrace until the daemon says it watches from a kernel hook.
TEST(StreamScreen, TheEngineTheDaemonNamesCorrectsTheAttachLines) {
  struct Case {
    const char* engine;
    std::deque<std::string> lines;
  };
  // Only "bpf" rewrites the first two attach lines; any other name, known or not, keeps the ptrace
  // wording. The caveat and the blank line stay either way.
  const Case cases[] = {
      {"ptrace", kAttachLines},
      {"something new", kAttachLines},
      {"bpf",
       {"[+] Attached to PID 4321 through a kernel hook (ravir): the process is never stopped",
        "[+] Watching write()/pwrite64()/writev()/pwritev() to the file open as fd 5", kAttachLines[2], kAttachLines[3]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    auto screen = newScreen();
    auto session = std::make_shared<QueueSession>();
    const Cmd read = screen->Update(streamAttachedMsg{screen->id(), session});
    // The engine arrives as an event of kind Attached through Next, after the attach message.
    session->push(WriteEvent{.Kind = client::StreamEventKind::Attached, .Engine = c.engine});
    const Cmd next = screen->Update(runTask(read));
    EXPECT_EQ(screen->lines(), c.lines);
    EXPECT_EQ(next.kind(), Cmd::Kind::Task) << "reading goes on";
    screen->CloseSession();
  }
}

TEST(StreamScreen, EscWakesTheBlockedRead) {
  auto screen = newScreen();
  auto session = std::make_shared<QueueSession>();
  const Cmd read = screen->Update(streamAttachedMsg{screen->id(), session});
  Msg late;
  // The read runs on its own thread because Next blocks with nothing queued; Esc closes the
  // session from this thread, which wakes it.
  std::thread reader([&] { late = runTask(read); });
  screen->Update(KeyMsg{"esc"});
  // Joined before reading late, so the thread's write to it is visible here.
  reader.join();
  const auto* ev = std::any_cast<streamEventMsg>(&late);
  ASSERT_NE(ev, nullptr);
  // The woken read comes back as an event with no value, the same as the stream's end.
  EXPECT_FALSE(ev->ev.has_value());
  // The read's end reaches a newer stream screen, which takes no notice of it.
  auto newer = newScreen();
  // The message carries the old screen's id, so the newer screen drops it without a command or a
  // line.
  EXPECT_FALSE(newer->Update(late));
  EXPECT_TRUE(newer->lines().empty());
}

TEST(StreamScreen, MessagesOfAnotherStreamScreenAreIgnored) {
  auto old = newScreen();
  auto screen = newScreen();
  auto stray = std::make_shared<QueueSession>();
  // Every message kind with another screen's id is dropped with no command and no line, the rate
  // tick included.
  EXPECT_FALSE(screen->Update(streamAttachedMsg{old->id(), stray}));
  EXPECT_FALSE(screen->Update(streamAttachErrMsg{old->id(), client::DorvError("x")}));
  EXPECT_FALSE(screen->Update(streamEventMsg{old->id(), event(1, 1, false, "YQ==")}));
  EXPECT_FALSE(screen->Update(streamEventMsg{old->id(), std::nullopt}));
  EXPECT_FALSE(screen->Update(streamErrMsg{old->id(), client::DorvError("x")}));
  EXPECT_FALSE(screen->Update(streamRateTickMsg{old->id()}));
  EXPECT_TRUE(screen->lines().empty());
  // The first body row stays blank since no line was added.
  EXPECT_EQ(plainLines(screen->View())[2], "");
  // A stray session is not taken: closing this screen does not touch it.
  screen->Update(KeyMsg{"esc"});
  EXPECT_EQ(stray->closes(), 0);
}

TEST(StreamScreen, OnlyEscLeaves) {
  auto screen = newScreen();
  // None of these keys gives a command, including look-alikes of the Esc name such as "[esc]".
  for (const char* k : {"q", "enter", "up", "down", "left", "right", "s", "[esc]", " ", "g", "G"}) {
    EXPECT_FALSE(screen->Update(KeyMsg{k})) << k;
  }
  // Only the exact name "esc" leads to a pop.
  EXPECT_TRUE(popOf(screen->Update(KeyMsg{"esc"})).has_value());
}

TEST(StreamScreen, ClosingPathsCloseTheSessionOnce) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<StreamScreen>&)> leave;
  };
  // Each way out closes the session, including dropping the test's only pointer to the screen.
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
  // An attach failure returns no command and becomes one "[!]" line.
  EXPECT_FALSE(screen->Update(streamAttachErrMsg{screen->id(), client::DorvError("could not start STREAM: broken pipe")}));
  const std::string view = screen->View();
  const auto lines = plainLines(view);
  // The picture has as many lines as the terminal has rows, here 30.
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_TRUE(lines[0].starts_with(" Live write stream -> PID 4321 (writer)  fd=5   was: /var/tmp/gone.log"));
  EXPECT_EQ(lines[2], "[!] could not start STREAM: broken pipe");
  EXPECT_EQ(lines[3], "");
  EXPECT_TRUE(lines[29].starts_with("[Esc] Back")) << lines[29];
  // The raw view is searched for the error style's sequence, which the stripped lines cannot show.
  EXPECT_NE(view.find(errorStyle.Render("[!] could not start STREAM: broken pipe")), std::string::npos);
}

TEST(StreamScreen, ViewBeforeAttachAndTitleBar) {
  auto e = sampleEntry();
  // A command name holding a terminal title sequence; the title shows its control bytes as
  // escapes.
  e.Comm = "bad\x1b]2;t\x07";
  auto screen = newScreen(e);
  const auto lines = plainLines(screen->View());
  ASSERT_EQ(lines.size(), 30u);
  // The title text is 79 columns, so 21 blanks pad it to the width of 100.
  EXPECT_EQ(lines[0], " Live write stream -> PID 4321 (bad\\x1b]2;t\\x07)  fd=5   was: /var/tmp/gone.log" +
                          std::string(100 - 79, ' '));
  // Before any write both rates are zero and the counter reads 0 writes.
  EXPECT_EQ(trimRight(lines[1]), " 0.0 writes/s  0B/s   0 writes");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[29], "[Esc] Back   [space] Pause   [?] Help");
  EXPECT_EQ(text::DisplayWidth(lines[0]), 100);
}

TEST(StreamScreen, BodyShowsTheNewestLinesThatFit) {
  // Lines "[!] 0" to "[!] 19"; the body has the height minus three rows.
  auto screen = screenWithLines(20, 100, 30);
  struct Case {
    int height;
    int first;  // oldest line shown
  };
  for (const Case c : {Case{10, 13}, Case{30, 0}, Case{23, 0}, Case{22, 1}, Case{6, 17}, Case{4, 19}}) {
    screen->Resize(100, c.height);
    const auto body = bodyOf(*screen);
    ASSERT_EQ(body.size(), static_cast<std::size_t>(c.height - 3)) << c.height;
    EXPECT_EQ(body[0], "[!] " + std::to_string(c.first)) << c.height;
    if (c.height <= 22) {
      EXPECT_EQ(body.back(), "[!] 19") << c.height;
    }
  }
}

// Every state of the screen at every size: exactly as many lines as the terminal, none wider,
// the title first and the key hints last.
TEST(StreamScreen, ViewFitsTheTerminal) {
  // A payload that decodes to a long run of bytes with no blank to wrap at.
  const std::string longData = std::string(3200, 'Q') + "gA";
  // The states: nothing done; attached, with fifty long writes alternating write and writev and a
  // nine-digit dropped count; fifty writes then paused, sent to the top and moved down one; and an
  // attach error whose long text ends with a clear-screen escape.
  const std::function<void(StreamScreen&)> states[] = {
      [](StreamScreen&) {},
      [&](StreamScreen& s) {
        s.Update(streamAttachedMsg{s.id(), std::make_shared<QueueSession>()});
        for (int i = 0; i < 50; ++i) s.Update(streamEventMsg{s.id(), event(3000, 2401, i % 2 == 0, longData)});
        s.Update(streamEventMsg{s.id(), dropped(123456789)});
      },
      [&](StreamScreen& s) {
        for (int i = 0; i < 50; ++i) s.Update(streamEventMsg{s.id(), event(3000, 2401, false, longData)});
        s.Update(KeyMsg{" "});
        s.Update(KeyMsg{"g"});
        s.Update(KeyMsg{"down"});
      },
      [](StreamScreen& s) {
        s.Update(streamAttachErrMsg{s.id(), client::DorvError(std::string(2000, 'e') + " \x1b[2J")});
      },
  };
  struct Size {
    int width, height;
  };
  // From a 20 by 6 terminal up to 250 by 80, with a 300-character path wider than any of them in
  // the title.
  for (const Size size : {Size{20, 6}, Size{40, 10}, Size{80, 24}, Size{120, 40}, Size{250, 80}}) {
    for (std::size_t st = 0; st < std::size(states); ++st) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " state " + std::to_string(st));
      client::HiddenEntry e = sampleEntry();
      e.Path = "/var/log/" + std::string(300, 'p') + ".log";
      auto screen = newScreen(e);
      screen->Resize(size.width, size.height);
      states[st](*screen);
      const auto lines = plainLines(screen->View());
      ASSERT_EQ(lines.size(), static_cast<std::size_t>(size.height));
      // Widths are measured in display columns on the stripped text.
      for (const auto& line : lines) EXPECT_LE(text::DisplayWidth(line), size.width) << line;
      EXPECT_TRUE(lines[0].starts_with(" Live write stream")) << lines[0];
      EXPECT_TRUE(lines.back().starts_with("[Esc] Back")) << lines.back();
    }
  }
}

// The body's first and last rows, and whether the view follows the newest line, after each
// sequence of keys on the lines "0" to "19" with 7 body rows.
TEST(StreamScreen, ScrollingKeys) {
  struct Case {
    std::vector<std::string> keys;
    int first, last;
    bool following, paused;
  };
  // With 7 body rows, up and down move one row, pgup and pgdown a page of 7, g goes to the oldest
  // line, and G or coming back to the bottom follows again. Space pauses without moving; paused,
  // down at the bottom does not follow again, but a second space does. Unbound keys change
  // nothing.
  const Case cases[] = {
      {{}, 13, 19, true, false},
      {{"up"}, 12, 18, false, false},
      {{"up", "down"}, 13, 19, true, false},
      {{"down"}, 13, 19, true, false},
      {{"pgup"}, 6, 12, false, false},
      {{"pgup", "pgdown"}, 13, 19, true, false},
      {{"pgup", "pgup", "pgup", "pgup"}, 0, 6, false, false},
      {{"g"}, 0, 6, false, false},
      {{"g", "up"}, 0, 6, false, false},
      {{"g", "G"}, 13, 19, true, false},
      {{" "}, 13, 19, false, true},
      {{" ", "down"}, 13, 19, false, true},
      {{" ", "up"}, 12, 18, false, true},
      {{" ", "up", " "}, 13, 19, true, false},
      {{" ", "G"}, 13, 19, true, false},
      {{"x", "enter", "left"}, 13, 19, true, false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& k : c.keys) name += "<" + k + ">";
    SCOPED_TRACE(name);
    auto screen = screenWithLines(20, 100, 10);
    // No scrolling or pausing key returns a command.
    for (const auto& k : c.keys) EXPECT_FALSE(screen->Update(KeyMsg{k}));
    const auto body = bodyOf(*screen);
    ASSERT_EQ(body.size(), 7u);
    EXPECT_EQ(body.front(), "[!] " + std::to_string(c.first));
    EXPECT_EQ(body.back(), "[!] " + std::to_string(c.last));
    EXPECT_EQ(screen->following(), c.following);
    EXPECT_EQ(screen->paused(), c.paused);
    const std::string status = plainLines(screen->View())[1];
    // PAUSED shows while paused, and SCROLLED BACK only when the view is held back without a
    // pause.
    EXPECT_EQ(status.find("PAUSED") != std::string::npos, c.paused) << status;
    EXPECT_EQ(status.find("SCROLLED BACK") != std::string::npos, !c.following && !c.paused) << status;
  }
}

TEST(StreamScreen, MouseWheelScrollsLikeTheArrows) {
  auto screen = screenWithLines(20, 100, 10);
  // One wheel notch moves three rows, the last body row going from 19 to 16; a press moves
  // nothing, and wheel down returns to the bottom, which follows again.
  EXPECT_FALSE(screen->Update(term::MouseMsg{.kind = term::MouseMsg::Kind::WheelUp}));
  EXPECT_EQ(bodyOf(*screen).back(), "[!] 16");
  screen->Update(term::MouseMsg{.kind = term::MouseMsg::Kind::Press});
  EXPECT_EQ(bodyOf(*screen).back(), "[!] 16");
  screen->Update(term::MouseMsg{.kind = term::MouseMsg::Kind::WheelDown});
  EXPECT_TRUE(screen->following());
}

// A view held back, paused or scrolled, stands still while lines arrive; they are kept and shown
// once it follows again.
TEST(StreamScreen, HeldViewStandsStillWhileLinesArrive) {
  struct Case {
    const char* key;
    int lines;  // before the key; 3 fit the body with room to spare
  };
  // Paused after 20 lines, scrolled up after 20, and paused while all 3 lines fit: adding lines up
  // to 30 leaves the body as it was, and G then shows the newest.
  for (const Case c : {Case{" ", 20}, Case{"up", 20}, Case{" ", 3}}) {
    SCOPED_TRACE(std::string(c.key) + " after " + std::to_string(c.lines));
    auto screen = screenWithLines(c.lines, 100, 10);
    screen->Update(KeyMsg{c.key});
    const auto before = bodyOf(*screen);
    addLines(*screen, c.lines, 30);
    EXPECT_EQ(bodyOf(*screen), before);
    EXPECT_EQ(screen->lines().size(), 30u);
    screen->Update(KeyMsg{"G"});
    EXPECT_EQ(bodyOf(*screen).back(), "[!] 29");
  }
}

TEST(StreamScreen, HeldAtTheOldestLineWhileOlderLinesAreDropped) {
  auto screen = screenWithLines(20, 100, 10);
  screen->Update(KeyMsg{" "});
  screen->Update(KeyMsg{"g"});
  // Lines up to 10009 make 10010, past the limit, so the ten oldest go; the view held at the
  // oldest line now starts at "[!] 10" and stays paused.
  addLines(*screen, 20, 10010);
  const auto body = bodyOf(*screen);
  EXPECT_EQ(body.front(), "[!] 10");
  EXPECT_EQ(body.back(), "[!] 16");
  EXPECT_TRUE(screen->paused());
}

TEST(StreamScreen, KeepsTheNewest10000Lines) {
  auto screen = newScreen();
  addLines(*screen, 0, 10005);
  EXPECT_EQ(screen->lines().size(), kMaxStreamLines);
  EXPECT_EQ(screen->lines().front(), "[!] 5");
  EXPECT_EQ(screen->lines().back(), "[!] 10004");
}

// Long lines wrap to the width, and scrolling moves by screen rows, through a wrapped line too.
TEST(StreamScreen, LongLinesWrapAndScrollByRows) {
  auto screen = newScreen();
  // Height 6 leaves three body rows.
  screen->Resize(20, 6);  // 3 body rows
  screen->Update(streamErrMsg{screen->id(), client::DorvError("first")});
  // At width 20 the forty letters cannot follow "[!]" on its row, so it stands alone and the word
  // breaks into two rows of 20.
  screen->Update(streamErrMsg{screen->id(), client::DorvError("abcdefghijklmnopqrstABCDEFGHIJKLMNOPQRST")});
  EXPECT_EQ(bodyOf(*screen), (std::vector<std::string>{"[!]", "abcdefghijklmnopqrst", "ABCDEFGHIJKLMNOPQRST"}));
  // Up moves one screen row, inside the wrapped line, bringing "[!] first" in and dropping the
  // last wrapped row.
  screen->Update(KeyMsg{"up"});
  EXPECT_EQ(bodyOf(*screen), (std::vector<std::string>{"[!] first", "[!]", "abcdefghijklmnopqrst"}));
  // Already at the top row, a further up changes nothing.
  screen->Update(KeyMsg{"up"});
  EXPECT_EQ(bodyOf(*screen), (std::vector<std::string>{"[!] first", "[!]", "abcdefghijklmnopqrst"}));
  // Wider, the held line fits on fewer rows and the view still ends on a row that exists.
  screen->Resize(100, 6);
  EXPECT_EQ(bodyOf(*screen), (std::vector<std::string>{"[!] first", "[!] abcdefghijklmnopqrstABCDEFGHIJKLMNOPQRST", ""}));
}

// Rates over the last seconds from the times writes were handled, and a timer that runs only
// while they still change.
TEST(StreamScreen, RatesInTheHeader) {
  // The screen reads time from this clock, which the test moves by hand.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto screen = newScreen(sampleEntry(), [&] { return now; });
  auto session = std::make_shared<QueueSession>();
  screen->Update(streamAttachedMsg{screen->id(), session});
  auto status = [&] { return trimRight(plainLines(screen->View())[1]); };

  now += std::chrono::milliseconds(500);
  int ticks = 0;
  for (int i = 0; i < 10; ++i) {
    // Each write returned 1024 bytes while only 4 were captured; the byte rate is built from the
    // returned size.
    const Cmd c = screen->Update(streamEventMsg{screen->id(), event(1024, 4, false, "YWJj")});
    for (const Cmd& child : c.children()) ticks += child.kind() == Cmd::Kind::Tick;
  }
  EXPECT_EQ(ticks, 1) << "one timer however many writes come";
  // Half a second in, the rates count over one second.
  EXPECT_EQ(status(), " 10.0 writes/s  10.0K/s   10 writes");
  now += std::chrono::milliseconds(1500);
  // The same ten writes now count over two seconds: 5.0 writes/s and 5.0K/s.
  EXPECT_EQ(status(), " 5.0 writes/s  5.0K/s   10 writes");
  // The tick re-arms while the writes are still inside the window.
  const Cmd again = screen->Update(streamRateTickMsg{screen->id()});
  EXPECT_EQ(again.kind(), Cmd::Kind::Tick);
  // The re-armed tick comes within a second.
  EXPECT_LE(again.after(), std::chrono::seconds(1));
  now += std::chrono::seconds(5);
  // Five seconds on, the writes are out of the window, so both rates read zero while the total
  // stays 10.
  EXPECT_EQ(status(), " 0.0 writes/s  0B/s   10 writes");
  // Once they have left it, nothing keeps waking the idle screen.
  EXPECT_FALSE(screen->Update(streamRateTickMsg{screen->id()}));
  // Paused, writes are still counted.
  screen->Update(KeyMsg{" "});
  screen->Update(streamEventMsg{screen->id(), event(2048, 4, false, "YWJj")});
  // One write of 2048 bytes gives 1/5 = 0.2 writes/s and 2048/5 = 409.6, shown as 409B/s; the
  // total counts it while paused.
  EXPECT_EQ(status(), " 0.2 writes/s  409B/s   11 writes   PAUSED");
}

TEST(StreamScreen, HelpKeysNameEveryKey) {
  auto screen = newScreen();
  std::string keys;
  // Every entry's key text is joined, so each wanted name only has to appear somewhere in it.
  for (const auto& k : screen->HelpKeys()) keys += k.keys + " ";
  for (const char* want : {"space", "pgup", "pgdown", "g", "G", "esc", "?"}) {
    EXPECT_NE(keys.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace dorv::ui
