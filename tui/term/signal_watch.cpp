// Signal handlers of a run: a self-pipe for the ones the loop handles, restore-and-die for fatal ones.
#include "tui/term/signal_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "tui/term/terminal_modes.h"
#include "tui/term/unique_fd.h"

namespace dorv::term {
namespace {

constexpr std::array kLoopSignals = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGCONT};
constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Room for the handler to run when the fault was a stack overflow.
constexpr std::size_t kAltStackSize = 64 * 1024;

// Lock-free, so a handler may read it while another thread installs or removes the pipe.
std::atomic<int> g_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void OnLoopSignal(int sig) {
  int saved_errno = errno;
  int fd = g_pipe_write.load(std::memory_order_acquire);
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(sig);
    // A full pipe already holds wake-ups enough; the byte may be lost, never the loop.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void OnFatalSignal(int sig) {
  RestoreTerminalFromSignal();
  // SA_RESETHAND has put the default action back; the raised signal ends the process with it.
  ::raise(sig);
}

}  // namespace

struct SignalWatch::Impl {
  UniqueFd read_end;
  UniqueFd write_end;
  std::array<struct sigaction, kLoopSignals.size()> old_loop{};
  std::array<struct sigaction, kFatalSignals.size()> old_fatal{};
  struct sigaction old_pipe{};
  std::vector<char> alt_stack;
  stack_t old_stack{};
  bool stack_set = false;
  sigset_t old_mask{};
  sigset_t wait_mask{};
};

SignalWatch::SignalWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<SignalWatch>, std::string> SignalWatch::Install() {
  auto impl = std::make_unique<Impl>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(std::string("cannot make the signal pipe: ") + ErrnoText(errno));
  }
  impl->read_end.Reset(fds[0]);
  impl->write_end.Reset(fds[1]);
  g_pipe_write.store(fds[1], std::memory_order_release);

  impl->alt_stack.resize(kAltStackSize);
  stack_t ss{};
  ss.ss_sp = impl->alt_stack.data();
  ss.ss_size = impl->alt_stack.size();
  impl->stack_set = ::sigaltstack(&ss, &impl->old_stack) == 0;

  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnLoopSignal;
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kLoopSignals.size(); ++i) ::sigaction(kLoopSignals[i], &sa, &impl->old_loop[i]);

  sa.sa_handler = OnFatalSignal;
  sa.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &sa, &impl->old_fatal[i]);

  sigset_t loop_set;
  sigemptyset(&loop_set);
  for (int sig : kLoopSignals) sigaddset(&loop_set, sig);
  pthread_sigmask(SIG_BLOCK, &loop_set, &impl->old_mask);
  impl->wait_mask = impl->old_mask;
  for (int sig : kLoopSignals) sigdelset(&impl->wait_mask, sig);

  // A terminal that went away must show as a write error, not kill the process mid-frame.
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = 0;
  ::sigaction(SIGPIPE, &sa, &impl->old_pipe);
  return std::unique_ptr<SignalWatch>(new SignalWatch(std::move(impl)));
}

SignalWatch::~SignalWatch() {
  // Unblocked while our handlers are still in place, so a signal still pending lands in the pipe.
  pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr);
  for (std::size_t i = 0; i < kLoopSignals.size(); ++i) ::sigaction(kLoopSignals[i], &impl_->old_loop[i], nullptr);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &impl_->old_fatal[i], nullptr);
  ::sigaction(SIGPIPE, &impl_->old_pipe, nullptr);
  g_pipe_write.store(-1, std::memory_order_release);
  if (impl_->stack_set) {
    // Only undo our own stack; if someone replaced it meanwhile it is theirs to keep.
    stack_t cur{};
    if (::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == impl_->alt_stack.data()) {
      ::sigaltstack(&impl_->old_stack, nullptr);
    }
  }
}

void SignalWatch::StopProcess() {
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  struct sigaction dfl{}, ours{};
  sigemptyset(&dfl.sa_mask);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTSTP, &dfl, &ours);
  // Open on this thread so the stop takes effect on the way back from kill, before anything else.
  pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  ::kill(0, SIGTSTP);
  pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
  ::sigaction(SIGTSTP, &ours, nullptr);

  // SIGCONT is blocked here, so the one that woke us is still pending: taken now, it cannot ask
  // for a second redraw.
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  const timespec zero{0, 0};
  while (::sigtimedwait(&cont, nullptr, &zero) == SIGCONT) {
  }
}

const sigset_t* SignalWatch::WaitMask() const { return &impl_->wait_mask; }

int SignalWatch::fd() const { return impl_->read_end.Get(); }

std::vector<int> SignalWatch::Take() {
  std::vector<int> sigs;
  unsigned char buf[64];
  for (;;) {
    ssize_t n = ReadSome(impl_->read_end.Get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) sigs.push_back(buf[i]);
  }
  return sigs;
}

}  // namespace dorv::term
