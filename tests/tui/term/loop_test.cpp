// The whole loop on a pseudo-terminal or pipes: keys in, frames out, resizes, tasks, timers,
// signals, and how runs end.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/tui/term/pty.h"
#include "tui/term/program.h"
#include "tui/term/terminal_modes.h"

namespace dorv::term {
namespace {

using namespace std::chrono_literals;
using term::testing::Pty;
using Log = std::vector<std::string>;

// Logs every message as a line and shows the log as its view; `on` adds behaviour per test.
class LogModel : public Model {
 public:
  std::function<Cmd()> init;
  std::function<Cmd(const Msg&)> on;
  Log log;
  // When set, the view shows only "count N", with N the number of logged lines, so it never grows
  // with the log and each frame can be told apart by its number. For example, after the first size
  // message the view is "count 1".
  bool view_count_only = false;

  Cmd Init() override { return init ? init() : Cmd{}; }
  // Logs four message types: KeyMsg, WindowSizeMsg, std::string and MouseMsg. Any other payload,
  // such as an empty Msg, is passed to `on` without a log line.
  Cmd Update(const Msg& msg) override {
    if (auto* k = std::any_cast<KeyMsg>(&msg)) {
      log.push_back("key " + k->key);
      // The "q" key quits here, before `on` is consulted, so no test's `on` ever sees it.
      if (k->key == "q") return Cmd::Quit();
    } else if (auto* s = std::any_cast<WindowSizeMsg>(&msg)) {
      log.push_back("size " + std::to_string(s->width) + "x" + std::to_string(s->height));
    } else if (auto* str = std::any_cast<std::string>(&msg)) {
      log.push_back(*str);
    } else if (auto* m = std::any_cast<MouseMsg>(&msg)) {
      // The kind is logged as its enum number. Going by the kind order used by the key decoder
      // test (press, release, motion, wheelup, wheeldown), "mouse 3" is a wheel-up and "mouse 1" a
      // release.
      log.push_back("mouse " + std::to_string(static_cast<int>(m->kind)) + " at " + std::to_string(m->x) + "," +
                    std::to_string(m->y));
    }
    // Runs for every message except "q", and only after the message has been logged, so the log
    // shows a message even when `on` throws for it.
    return on ? on(msg) : Cmd{};
  }
  std::string View() override {
    if (view_count_only) return "count " + std::to_string(log.size());
    std::string v;
    for (const auto& line : log) v += line + "\n";
    return v + "end";
  }
};

// False for any message that does not hold a std::string, so a test can match tick payloads
// without checking the message type first.
bool Is(const Msg& msg, const char* s) {
  auto* str = std::any_cast<std::string>(&msg);
  return str != nullptr && *str == s;
}

// Run on a thread of its own while the test plays the terminal.
struct Running {
  std::thread thread;
  std::expected<void, std::string> result;
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point ended;

  void Start(Model& model, ProgramOptions options) {
    // The thread keeps `this` and `model` by reference. Both must outlive it, which the
    // destructor's join makes sure of. `result` and `ended` may be read only after Join.
    thread = std::thread([this, &model, options] {
      result = Run(model, options);
      ended = std::chrono::steady_clock::now();
      done = true;
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  // Joins even when an ASSERT leaves the test early, so the loop thread never runs past the model
  // or pty it uses. If the run never ends, the join blocks.
  ~Running() { Join(); }
};

// Compares the four flag words and every control character. Line speeds are not compared.
bool SameTermios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

ProgramOptions OnPty(const Pty& pty, bool signals = false) {
  ProgramOptions o;
  // The same slave fd serves as both input and output, just as a program on a real terminal reads
  // and writes one tty.
  o.input_fd = pty.slave.Get();
  o.output_fd = pty.slave.Get();
  o.handle_signals = signals;
  return o;
}

// A LogModel run by the loop on a fresh 80x24 pty: where most tests start.
struct LoopOnPty {
  // Members are destroyed in reverse order, so `run` is joined before `model` and `pty` go away.
  Pty pty = Pty::Open(80, 24);
  LogModel model;
  Running run;
  std::string out;

  // Starts the loop (handling signals when asked) and reads its output up to the first frame,
  // which shows `first`; false when none came.
  bool Start(const std::string& first = "size 80x24", bool signals = false) {
    run.Start(model, OnPty(pty, signals));
    return pty.ReadUntil(out, first);
  }
};

TEST(Loop, KeysInFramesOutOnAPty) {
  Pty pty = Pty::Open(80, 24);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave.Get(), &before), 0);
  LogModel model;
  Running run;
  run.Start(model, OnPty(pty));

  std::string out;
  ASSERT_TRUE(pty.ReadUntil(out, "size 80x24"));
  termios during{};
  tcgetattr(pty.slave.Get(), &during);
  // With ISIG cleared, ctrl+c reaches the program as byte 0x03 and is logged as the key "ctrl+c"
  // instead of raising SIGINT.
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u) << "raw mode: no echo, no line editing, ctrl+c a key";
  EXPECT_NE(out.find(EnterSequence(true)), std::string::npos);

  // The bytes are a, ctrl+c, CSI up and a two-byte UTF-8 é. The test waits for é to be drawn
  // before typing q, so all four keys are logged before the quit.
  pty.Type("a\x03\x1b[A\xc3\xa9");
  ASSERT_TRUE(pty.ReadUntil(out, "key \xc3\xa9"));
  pty.Type("q");
  run.Join();
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(model.log, (Log{"size 80x24", "key a", "key ctrl+c", "key up", "key \xc3\xa9", "key q"}));

  // Collects whatever the loop writes on its way out, so the leave sequence can be checked as the
  // very last bytes.
  pty.Drain(out, 50ms);
  EXPECT_TRUE(out.ends_with(LeaveSequence(true))) << ::testing::PrintToString(out.substr(out.size() - 40));
  termios after{};
  tcgetattr(pty.slave.Get(), &after);
  EXPECT_TRUE(SameTermios(before, after));
}

TEST(Loop, CtrlLRedrawsEverythingAndIsNoKey) {
  LoopOnPty loop;
  loop.model.view_count_only = true;
  ASSERT_TRUE(loop.Start("count 1"));
  auto& [pty, model, run, out] = loop;
  // Settle the first frame, so that what follows is the redraw alone.
  pty.Drain(out, 100ms);
  out.clear();
  // Byte 0x0c is ctrl+l. The final log has no key for it, so the loop handles it itself. Because
  // the view stays "count 1", only a full redraw can write that view again.
  pty.Type("\x0c");
  // The view is unchanged, so only a redraw from scratch writes it again: cleared screen first.
  ASSERT_TRUE(pty.ReadUntil(out, "count 1")) << ::testing::PrintToString(out);
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos) << ::testing::PrintToString(out);
  EXPECT_LT(out.find("\x1b[2J"), out.find("count 1"));
  pty.Type("q");
  run.Join();
  EXPECT_EQ(model.log, (Log{"size 80x24", "key q"}));
}

TEST(Loop, MouseReportsReachTheModelInOrderWithKeys) {
  LoopOnPty loop;
  ASSERT_TRUE(loop.Start());
  auto& [pty, model, run, out] = loop;
  EXPECT_NE(out.find("\x1b[?1000h\x1b[?1006h"), std::string::npos) << "mouse reporting on with the alternate screen";
  // The wheel-up at column 5, row 3 becomes 4,2, and the press and release at 1,2 become 0,1. The
  // last report has column and row 0, so it is dropped without reaching the model, as the key
  // decoder test expects for such input.
  pty.Type("a\x1b[<64;5;3Mb\x1b[<0;1;2M\x1b[<0;1;2m\x1b[<0;0;0M");
  ASSERT_TRUE(pty.ReadUntil(out, "mouse 1 at 0,1"));
  pty.Type("q");
  run.Join();
  EXPECT_EQ(model.log, (Log{"size 80x24", "key a", "mouse 3 at 4,2", "key b", "mouse 0 at 0,1", "mouse 1 at 0,1",
                            "key q"}));
  pty.Drain(out, 50ms);
  EXPECT_TRUE(out.ends_with(LeaveSequence(true)));
  EXPECT_NE(LeaveSequence(true).find("\x1b[?1000l"), std::string::npos) << "mouse reporting off on the way out";
}

// A timer far in the future, up to the largest duration, must never come due: a deadline that
// wrapped around into the past fired at once and again on every turn.
TEST(Loop, HugeTimerDelaysSaturateInsteadOfFiring) {
  using std::chrono::nanoseconds;
  // Since nanoseconds::max() is about 2562047h47m16.85s, the third delay lies just below it. The
  // fourth is 200 years.
  const nanoseconds kDelays[] = {
      nanoseconds::max(),
      nanoseconds::max() - nanoseconds(1),
      std::chrono::hours(2562047) + std::chrono::minutes(47) + std::chrono::seconds(16),  // -interval 2562047h47m16s
      std::chrono::hours(24 * 365 * 200),
  };
  for (nanoseconds delay : kDelays) {
    SCOPED_TRACE(delay.count());
    Pty pty = Pty::Open(80, 24);
    LogModel model;
    model.init = [&] {
      // Only the 300 ms tick may fire. If "huge" ever showed up in the log, that would mean its
      // deadline came due.
      return Cmd::Batch({Cmd::Tick(delay, [] { return Msg(std::string("huge")); }),
                         Cmd::Tick(300ms, [] { return Msg(std::string("done")); })});
    };
    model.on = [](const Msg& msg) { return Is(msg, "done") ? Cmd::Quit() : Cmd{}; };
    Running run;
    run.Start(model, OnPty(pty));
    // Nothing is typed, so the run ends only through the "done" tick.
    run.Join();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(model.log, (Log{"size 80x24", "done"}));
  }
}

TEST(Loop, LoneEscArrivesAfterItsTimeout) {
  LoopOnPty loop;
  ASSERT_TRUE(loop.Start());
  auto& [pty, model, run, out] = loop;
  pty.Type("\x1b");
  ASSERT_TRUE(pty.ReadUntil(out, "key esc"));
  pty.Type("q");
  run.Join();
  EXPECT_EQ(model.log, (Log{"size 80x24", "key esc", "key q"}));
}

TEST(Loop, RunsOnPipes) {
  int in[2], out_pipe[2];
  ASSERT_EQ(pipe(in), 0);
  // The output pipe is non-blocking, so the single read after the run returns at once even when
  // nothing was written, and then fails the ASSERT instead of hanging.
  ASSERT_EQ(pipe2(out_pipe, O_NONBLOCK), 0);
  UniqueFd in_r(in[0]), in_w(in[1]), out_r(out_pipe[0]), out_w(out_pipe[1]);
  // Neither fd is a terminal, so the "size 50x7" in the expected log can come only from these
  // variables.
  setenv("COLUMNS", "50", 1);
  setenv("LINES", "7", 1);

  LogModel model;
  // The input ends after one key; the run goes on until its timer quits it.
  model.on = [](const Msg& msg) {
    if (auto* k = std::any_cast<KeyMsg>(&msg); k && k->key == "a") {
      return Cmd::Tick(50ms, [] { return Msg(std::string("later")); });
    }
    return Is(msg, "later") ? Cmd::Quit() : Cmd{};
  };
  ProgramOptions o;
  o.input_fd = in_r.Get();
  o.output_fd = out_w.Get();
  o.handle_signals = false;
  o.alt_screen = false;  // so the last view is drawn on the way out, whatever the frame timing
  // The one key is written and the write end closed before Run starts, so input reaches end of
  // file right after "a". The run must still go on until the 50 ms tick quits it.
  WriteAll(in_w.Get(), "a");
  in_w.Reset();
  auto result = term::Run(model, o);
  unsetenv("COLUMNS");
  unsetenv("LINES");

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(model.log, (Log{"size 50x7", "key a", "later"}));
  char buf[65536];
  // One read of up to 64 KiB takes everything the run wrote, since Run has already returned.
  ssize_t n = read(out_r.Get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string_view written(buf, static_cast<std::size_t>(n));
  EXPECT_NE(written.find("later"), std::string_view::npos) << ::testing::PrintToString(written);
  EXPECT_TRUE(written.ends_with(LeaveSequence(false))) << ::testing::PrintToString(written);
}

TEST(Loop, ResizeSendsTheNewSizeAndRepaints) {
  LoopOnPty loop;
  ASSERT_TRUE(loop.Start("size 80x24", true));
  auto& [pty, model, run, out] = loop;
  out.clear();
  // Resizing through the master changes the pty size. SIGWINCH is then sent to this process by
  // hand, where the loop handles signals, so the new size gets read.
  pty.Resize(100, 30);
  kill(getpid(), SIGWINCH);
  ASSERT_TRUE(pty.ReadUntil(out, "size 100x30"));
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos) << "full repaint after a resize";
  pty.Type("q");
  run.Join();
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(model.log, (Log{"size 80x24", "size 100x30", "key q"}));
}

TEST(Loop, TasksTicksAndBatches) {
  Pty pty = Pty::Open(80, 24);
  LogModel model;
  auto start = std::chrono::steady_clock::now();
  std::thread::id loop_thread, task_thread;
  model.init = [&] {
    loop_thread = std::this_thread::get_id();
    return Cmd::Batch({Cmd::Task([&] {
                         task_thread = std::this_thread::get_id();
                         return Msg(std::string("task done"));
                       }),
                       Cmd::Tick(300ms, [] { return Msg(std::string("tick 1")); }), Cmd{}});
  };
  model.on = [](const Msg& msg) {
    if (Is(msg, "tick 1")) return Cmd::Tick(10ms, [] { return Msg(std::string("tick 2")); });
    // The task returns an empty Msg, which LogModel does not log. Quit in the same batch ends the
    // run, so whether that message arrives first does not change the log.
    if (Is(msg, "tick 2")) return Cmd::Batch({Cmd::Task([] { return Msg(); }), Cmd::Quit()});
    return Cmd{};
  };
  Running run;
  run.Start(model, OnPty(pty));
  run.Join();
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  // The two ticks add up to 300 ms + 10 ms, so the run cannot end sooner.
  EXPECT_GE(run.ended - start, 310ms);
  EXPECT_EQ(model.log, (Log{"size 80x24", "task done", "tick 1", "tick 2"}));
  // Init ran on the loop thread. The task must run on another one.
  EXPECT_NE(loop_thread, task_thread);
}

// Frees a flag when the last copy of the message is gone.
struct LateResult {
  std::shared_ptr<std::promise<void>> freed;
  // Holds a null pointer with a deleter that fulfils `freed`. When the last copy of the message
  // holding this LateResult is destroyed, the deleter runs and `freed_done` becomes ready.
  std::shared_ptr<void> guard;
};

TEST(Loop, QuitDoesNotWaitForABlockedTask) {
  Pty pty = Pty::Open(80, 24);
  LogModel model;
  auto gate = std::make_shared<std::promise<void>>();
  auto freed = std::make_shared<std::promise<void>>();
  auto freed_done = freed->get_future();
  model.init = [&] {
    std::shared_future<void> opened = gate->get_future().share();
    return Cmd::Task([opened, freed] {
      // Blocks until the gate opens or 10 s pass, far longer than the quit may take.
      opened.wait_for(10s);  // a daemon that does not answer
      auto p = freed;
      return Msg(LateResult{p, std::shared_ptr<void>(nullptr, [p](void*) { p->set_value(); })});
    });
  };
  Running run;
  run.Start(model, OnPty(pty));
  std::string out;
  ASSERT_TRUE(pty.ReadUntil(out, "size 80x24"));
  auto typed = std::chrono::steady_clock::now();
  pty.Type("q");
  run.Join();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(run.ended - typed);
  std::printf("quit with a blocked task returned in %lld ms\n", static_cast<long long>(took.count()));
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  // Run must return in under 1 s after "q", even though its task is still blocked.
  EXPECT_LT(took, 1s);

  // The task finishes after the loop is gone: its message is dropped and freed, nothing else.
  gate->set_value();
  EXPECT_EQ(freed_done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(model.log, (Log{"size 80x24", "key q"}));
}

TEST(Loop, FramesComeAfterBurstsNotPerMessage) {
  LoopOnPty loop;
  loop.model.view_count_only = true;
  ASSERT_TRUE(loop.Start("count 1"));
  auto& [pty, model, run, out] = loop;
  out.clear();
  constexpr int kKeys = 3000;
  pty.Type(std::string(kKeys, 'k'));
  // The view reaches "count 3001": the size line plus one line for each of the 3000 keys.
  ASSERT_TRUE(pty.ReadUntil(out, "count " + std::to_string(kKeys + 1)));
  pty.Type("q");
  run.Join();
  std::size_t frames = 0;
  // Every frame that drew the view contains "count ", so the occurrences count the frames.
  for (std::size_t at = 0; (at = out.find("count ", at)) != std::string::npos; ++at) ++frames;
  std::printf("%d keys drawn in %zu frames\n", kKeys, frames);
  // Well under one frame per key, which means keys that arrive together are drawn together.
  EXPECT_LT(frames, 500u);
}

struct SignalCase {
  int sig;
  bool ok;
};

TEST(Loop, SignalsEndTheRun) {
  // SIGINT ends the run with kInterruptedError. SIGTERM and SIGHUP end it with success.
  for (SignalCase c : {SignalCase{SIGINT, false}, SignalCase{SIGTERM, true}, SignalCase{SIGHUP, true}}) {
    LoopOnPty loop;
    ASSERT_TRUE(loop.Start("size 80x24", true));
    auto& [pty, model, run, out] = loop;
    // Sent to this process, where the loop runs with signal handling on.
    kill(getpid(), c.sig);
    run.Join();
    EXPECT_EQ(run.result.has_value(), c.ok) << strsignal(c.sig);
    if (!c.ok) {
      EXPECT_EQ(run.result.error(), kInterruptedError);
    }
    pty.Drain(out, 50ms);
    EXPECT_TRUE(out.ends_with(LeaveSequence(true))) << strsignal(c.sig);
  }
}

TEST(Loop, FailuresComeBackAsErrors) {
  struct Case {
    const char* name;
    // -1 is never a valid fd, so the read or write on it fails with EBADF, as the expected
    // messages show.
    int input_fd, output_fd;  // -2: the pty
    bool throws;
    std::string error;
  };
  const Case cases[] = {
      {"output closed", -2, -1, false, "cannot write to the terminal: Bad file descriptor"},
      {"input closed", -1, -2, false, "cannot read from the terminal: Bad file descriptor"},
      {"model throws", -2, -2, true, "the program failed: boom"},
  };
  for (const Case& c : cases) {
    Pty pty = Pty::Open(80, 24);
    termios before{};
    tcgetattr(pty.slave.Get(), &before);
    LogModel model;
    // Throws on the first message, the initial size, and the exception's text is carried into the
    // returned error.
    model.on = [&](const Msg&) -> Cmd {
      if (c.throws) throw std::runtime_error("boom");
      return {};
    };
    ProgramOptions o = OnPty(pty);
    if (c.input_fd != -2) o.input_fd = c.input_fd;
    if (c.output_fd != -2) o.output_fd = c.output_fd;
    auto result = term::Run(model, o);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    termios after{};
    tcgetattr(pty.slave.Get(), &after);
    // Modes are restored on each error path, not only after a quit.
    EXPECT_TRUE(SameTermios(before, after)) << c.name;
  }
}

TEST(Loop, OneRunAtATime) {
  Pty pty = Pty::Open(80, 24);
  LogModel outer;
  std::expected<void, std::string> inner_result;
  outer.on = [&](const Msg& msg) {
    // Only the first WindowSizeMsg starts an inner Run, on the loop's own thread and while the
    // outer run is still going. The outer run then quits.
    if (std::any_cast<WindowSizeMsg>(&msg) == nullptr) return Cmd{};
    LogModel inner;
    inner_result = term::Run(inner, OnPty(pty));
    return Cmd::Quit();
  };
  auto result = term::Run(outer, OnPty(pty));
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_FALSE(inner_result.has_value());
  // The inner Run must fail at once with this message and leave the outer run unharmed.
  EXPECT_EQ(inner_result.error(), "another program is already running in this process");
}

}  // namespace
}  // namespace dorv::term
