// The event loop: keys, mouse events, signals, finished tasks and timers in, model updates, frames
// out; redraws from scratch on ctrl+l and suspends on ctrl+z.
#include "tui/term/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <optional>

#include "tui/term/key_decoder.h"
#include "tui/term/renderer.h"
#include "tui/term/signal_watch.h"
#include "tui/term/task_inbox.h"
#include "tui/term/terminal_modes.h"
#include "tui/term/unique_fd.h"

namespace dorv::term {
namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<void, std::string>;

// About 60 frames a second at most.
constexpr auto kFrameInterval = std::chrono::microseconds(16667);
constexpr std::size_t kReadSize = 4096;

std::atomic<bool> g_running{false};

std::string SystemError(const char* what) { return std::string(what) + ": " + ErrnoText(errno); }

// When a timer set `after` from `now` is due. A delay too long for the clock saturates at its
// end instead of wrapping around into the past, where the timer would fire at once, forever.
Clock::time_point DueTime(Clock::time_point now, std::chrono::nanoseconds after) {
  if (after <= std::chrono::nanoseconds::zero()) return now;
  if (after >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(after);
}

class Loop {
 public:
  Loop(Model& model, const ProgramOptions& options, SignalWatch* signals, TerminalModes& modes,
       std::shared_ptr<TaskInbox> inbox)
      : model_(model),
        options_(options),
        signals_(signals),
        modes_(modes),
        inbox_(std::move(inbox)),
        input_is_tty_(::isatty(options.input_fd) == 1) {}

  Result Run() {
    TerminalSize size = QuerySize(options_.output_fd, options_.input_fd);
    size_ = size;
    renderer_.Resize(size.width, size.height);
    Dispatch(model_.Init());
    DeliverNow();
    Handle(WindowSizeMsg{size.width, size.height});
    while (!done_) {
      RunDueTimers();
      if (done_) break;
      Draw(Clock::now(), false);
      if (done_) break;
      Wait();
    }
    if (result_ && !options_.alt_screen) Draw(Clock::now(), true);
    return result_;
  }

 private:
  void Finish(Result result) {
    if (done_) return;
    done_ = true;
    result_ = std::move(result);
  }

  void Handle(Msg msg) {
    if (done_ || !msg.has_value()) return;
    if (auto* failed = std::any_cast<TaskFailed>(&msg)) {
      Finish(std::unexpected("a task failed: " + failed->what));
      return;
    }
    Cmd cmd = model_.Update(msg);
    dirty_ = true;
    Dispatch(cmd);
    DeliverNow();
  }

  // The messages of Cmd::Now tasks, before anything else is handled: a screen pushed or popped
  // by one key is on top for the next key of the same read.
  void DeliverNow() {
    if (delivering_now_) return;  // the outer call's loop takes what this one would
    delivering_now_ = true;
    while (!now_.empty() && !done_) {
      std::function<Msg()> fn = std::move(now_.front());
      now_.pop_front();
      Handle(fn());
    }
    delivering_now_ = false;
  }

  void Dispatch(const Cmd& cmd) {
    switch (cmd.kind()) {
      case Cmd::Kind::None:
        return;
      case Cmd::Kind::Task:
        if (cmd.immediate()) {
          now_.push_back(cmd.fn());
          return;
        }
        if (auto started = StartTask(inbox_, cmd.fn()); !started) Finish(std::unexpected(started.error()));
        return;
      case Cmd::Kind::Batch:
        for (const Cmd& child : cmd.children()) Dispatch(child);
        return;
      case Cmd::Kind::Tick:
        timers_.emplace(DueTime(Clock::now(), cmd.after()), cmd.fn());
        return;
      case Cmd::Kind::Quit:
        Finish({});
        return;
    }
  }

  void RunDueTimers() {
    // Only timers due now; one armed meanwhile with no delay fires on the next turn.
    Clock::time_point now = Clock::now();
    std::vector<std::function<Msg()>> due;
    while (!timers_.empty() && timers_.begin()->first <= now) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    for (auto& fn : due) Handle(fn());
  }

  void Draw(Clock::time_point now, bool final_frame) {
    if (!dirty_) return;
    if (!final_frame && now < last_frame_ + kFrameInterval) return;
    dirty_ = false;
    std::string view = model_.View();
    if (view == last_view_ && !repaint_) return;
    repaint_ = false;
    std::string bytes = renderer_.Render(view);
    last_view_ = std::move(view);
    last_frame_ = now;
    if (!WriteAll(options_.output_fd, bytes)) Finish(std::unexpected(SystemError("cannot write to the terminal")));
  }

  int PollTimeout(Clock::time_point now) const {
    std::optional<Clock::time_point> wake;
    auto earliest = [&wake](Clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    if (!timers_.empty()) earliest(timers_.begin()->first);
    if (auto d = decoder_.Deadline()) earliest(*d);
    if (dirty_) earliest(last_frame_ + kFrameInterval);
    if (!wake) return -1;
    if (*wake <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
  }

  void Wait() {
    pollfd fds[3];
    nfds_t n = 0;
    int input_at = -1, signal_at = -1, inbox_at = -1;
    if (signals_ != nullptr) {
      signal_at = static_cast<int>(n);
      fds[n++] = {signals_->fd(), POLLIN, 0};
    }
    if (input_open_) {
      input_at = static_cast<int>(n);
      fds[n++] = {options_.input_fd, POLLIN, 0};
    }
    inbox_at = static_cast<int>(n);
    fds[n++] = {inbox_->fd(), POLLIN, 0};

    int timeout_ms = PollTimeout(Clock::now());
    timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
    // The loop's signals are blocked on this thread except while it waits here.
    int rc = ::ppoll(fds, n, timeout_ms < 0 ? nullptr : &timeout, signals_ ? signals_->WaitMask() : nullptr);
    if (rc < 0) {
      if (errno != EINTR) Finish(std::unexpected(SystemError("cannot wait for input")));
      return;
    }
    if (signal_at >= 0 && fds[signal_at].revents != 0) HandleSignals();
    bool read_input = false;
    if (input_at >= 0 && fds[input_at].revents != 0) {
      read_input = true;
      ReadInput();
    }
    if (!read_input) {
      std::vector<Input> inputs;
      decoder_.Expire(Clock::now(), inputs);
      HandleInputs(inputs);
    }
    if (fds[inbox_at].revents != 0) {
      for (Msg& msg : inbox_->Take()) Handle(std::move(msg));
    }
  }

  void HandleSignals() {
    for (int sig : signals_->Take()) {
      switch (sig) {
        case SIGINT:
          Finish(std::unexpected(kInterruptedError));
          break;
        case SIGTERM:
        case SIGHUP:
          Finish({});
          break;
        case SIGWINCH:
          Redraw();
          break;
        case SIGTSTP:
          Suspend();
          break;
        case SIGCONT:
          // Continued after a stop the run could not see coming (SIGSTOP): whoever had the
          // terminal meanwhile may have changed its modes and its contents.
          if (auto resumed = modes_.Resume(); !resumed) {
            Finish(std::unexpected(resumed.error()));
          } else {
            Redraw();
          }
          break;
        default:
          break;
      }
      if (done_) return;
    }
  }

  // Draws the whole view again on a cleared screen, at the terminal's size as it is now; the
  // model hears of the size only when it changed.
  void Redraw() {
    TerminalSize size = QuerySize(options_.output_fd, options_.input_fd);
    renderer_.Resize(size.width, size.height);
    repaint_ = true;
    dirty_ = true;
    if (size.width != size_.width || size.height != size_.height) {
      size_ = size;
      Handle(WindowSizeMsg{size.width, size.height});
    }
  }

  // The terminal goes back to the shell while the process is stopped, and is taken again and
  // redrawn when it continues.
  void Suspend() {
    modes_.Suspend();
    signals_->StopProcess();
    if (auto resumed = modes_.Resume(); !resumed) {
      Finish(std::unexpected(resumed.error()));
      return;
    }
    Redraw();
  }

  void HandleInputs(std::vector<Input>& inputs) {
    for (Input& in : inputs) {
      if (done_) return;
      if (auto* mouse = std::get_if<MouseMsg>(&in)) {
        Handle(*mouse);
        continue;
      }
      std::string& key = std::get<std::string>(in);
      // Handled here so that every model gets them: a model cannot redraw what others wrote
      // over its screen, nor stop the process and take the terminal back.
      if (key == "ctrl+l") {
        Redraw();
      } else if (key == "ctrl+z" && signals_ != nullptr) {
        Suspend();
      } else {
        Handle(KeyMsg{std::move(key)});
      }
    }
  }

  void ReadInput() {
    char buf[kReadSize];
    ssize_t n = ReadSome(options_.input_fd, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) return;
    if (n == 0 || (n < 0 && errno == EIO)) {
      // A terminal that hangs up is the same event as SIGHUP; a pipe at its end just has no keys.
      input_open_ = false;
      if (input_is_tty_ || n < 0) Finish({});
      return;
    }
    if (n < 0) {
      input_open_ = false;
      Finish(std::unexpected(SystemError("cannot read from the terminal")));
      return;
    }
    std::vector<Input> inputs;
    decoder_.Feed(std::string_view(buf, static_cast<std::size_t>(n)), Clock::now(), inputs);
    HandleInputs(inputs);
  }

  Model& model_;
  const ProgramOptions& options_;
  SignalWatch* signals_;
  TerminalModes& modes_;
  std::shared_ptr<TaskInbox> inbox_;
  bool input_is_tty_;
  KeyDecoder decoder_;
  Renderer renderer_;
  TerminalSize size_;
  std::multimap<Clock::time_point, std::function<Msg()>> timers_;
  bool input_open_ = true;
  bool dirty_ = false;
  bool repaint_ = false;
  std::string last_view_;
  Clock::time_point last_frame_{};
  bool done_ = false;
  Result result_;
  std::deque<std::function<Msg()>> now_;
  bool delivering_now_ = false;
};

}  // namespace

Result Run(Model& model, const ProgramOptions& options) {
  if (g_running.exchange(true)) return std::unexpected("another program is already running in this process");
  struct Release {
    ~Release() { g_running = false; }
  } release;

  // poll skips negative descriptors silently; a bad one must fail now, not hang the loop.
  if (::fcntl(options.input_fd, F_GETFD) < 0) return std::unexpected(SystemError("cannot read from the terminal"));
  if (::fcntl(options.output_fd, F_GETFD) < 0) return std::unexpected(SystemError("cannot write to the terminal"));

  auto inbox = TaskInbox::Make();
  if (!inbox) return std::unexpected(inbox.error());
  // Whatever way the run ends, late task messages are dropped from here on.
  struct CloseInbox {
    TaskInbox& inbox;
    ~CloseInbox() { inbox.Close(); }
  } close_inbox{**inbox};

  std::unique_ptr<SignalWatch> signals;
  if (options.handle_signals) {
    auto installed = SignalWatch::Install();
    if (!installed) return std::unexpected(installed.error());
    signals = std::move(*installed);
  }
  // Declared after the signal handlers so the terminal is put back before they are removed.
  auto modes = TerminalModes::Enter(options.input_fd, options.output_fd, options.alt_screen);
  if (!modes) return std::unexpected(modes.error());

  try {
    Loop loop(model, options, signals.get(), **modes, *inbox);
    return loop.Run();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the program failed: ") + e.what());
  } catch (...) {
    return std::unexpected("the program failed: unknown exception");
  }
}

}  // namespace dorv::term
