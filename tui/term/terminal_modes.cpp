// Raw mode and screen modes, with a copy of what to undo kept where a signal handler can reach it.
#include "tui/term/terminal_modes.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tui/term/unique_fd.h"

namespace dorv::term {
namespace {

// What a signal handler needs to undo the modes. Filled before `armed` is set and read only
// while it is, so a handler never sees a half-written copy.
struct SavedTerminal {
  std::atomic<int> armed{0};  // lock-free, so safe in a handler on any thread
  int tty_fd = -1;  // -1 when the input is no terminal and termios were left alone
  termios saved{};
  int out_fd = -1;
  char leave[64]{};
  std::size_t leave_len = 0;
};
SavedTerminal g_saved;

void WriteLeave() {
  std::size_t done = 0;
  while (done < g_saved.leave_len) {
    ssize_t n = ::write(g_saved.out_fd, g_saved.leave + done, g_saved.leave_len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0 || n > 10000) return 0;
  return static_cast<int>(n);
}

}  // namespace

TerminalSize QuerySize(int out_fd, int in_fd) {
  for (int fd : {out_fd, in_fd}) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      return {ws.ws_col, ws.ws_row};
    }
  }
  TerminalSize size{EnvInt("COLUMNS"), EnvInt("LINES")};
  if (size.width == 0) size.width = 80;
  if (size.height == 0) size.height = 24;
  return size;
}

std::string EnterSequence(bool alt_screen) {
  std::string s = alt_screen ? "\x1b[?1049h" : "";
  s += "\x1b[?25l\x1b[?2004h";
  if (alt_screen) s += "\x1b[?1000h\x1b[?1006h";
  return s;
}

std::string LeaveSequence(bool alt_screen) {
  std::string s = "\x1b[0m";
  if (alt_screen) s += "\x1b[?1006l\x1b[?1000l";
  s += "\x1b[?2004l\x1b[?25h";
  if (alt_screen) s += "\x1b[?1049l";
  return s;
}

namespace {

std::string SystemError(const char* what) { return std::string(what) + ": " + ErrnoText(errno); }

// Bytes in as typed (ctrl+c and ctrl+z are keys, no signals), no echo, output as written.
termios MakeRaw(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

int SetAttr(int fd, int when, const termios& t) {
  int rc;
  do {
    rc = ::tcsetattr(fd, when, &t);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Raw mode on in_fd when it is a terminal, what it was kept in g_saved; then the leave sequence
// kept for a signal handler, the handler armed, and the enter sequence written.
std::expected<void, std::string> TakeTerminal(int in_fd, int out_fd, bool alt_screen) {
  g_saved.tty_fd = -1;
  if (::isatty(in_fd)) {
    termios saved{};
    if (::tcgetattr(in_fd, &saved) != 0) return std::unexpected(SystemError("cannot read the terminal mode"));
    const termios raw = MakeRaw(saved);
    if (SetAttr(in_fd, TCSANOW, raw) != 0) return std::unexpected(SystemError("cannot put the terminal in raw mode"));
    g_saved.tty_fd = in_fd;
    g_saved.saved = saved;
  }
  std::string leave = LeaveSequence(alt_screen);
  static_assert(sizeof g_saved.leave >= 48);
  std::memcpy(g_saved.leave, leave.data(), leave.size());
  g_saved.leave_len = leave.size();
  g_saved.out_fd = out_fd;
  g_saved.armed.store(1, std::memory_order_release);
  if (!WriteAll(out_fd, EnterSequence(alt_screen))) return std::unexpected(SystemError("cannot write to the terminal"));
  return {};
}

// Whoever takes `armed` from 1 to 0 restores; a fatal signal meanwhile finds nothing to do.
void GiveTerminalBack() {
  if (g_saved.armed.exchange(0, std::memory_order_acq_rel) == 0) return;
  WriteLeave();
  if (g_saved.tty_fd >= 0) SetAttr(g_saved.tty_fd, TCSADRAIN, g_saved.saved);
}

}  // namespace

std::expected<std::unique_ptr<TerminalModes>, std::string> TerminalModes::Enter(int in_fd, int out_fd,
                                                                              bool alt_screen) {
  if (g_saved.armed.load(std::memory_order_acquire)) return std::unexpected("the terminal is already in use by another run");
  std::unique_ptr<TerminalModes> modes(new TerminalModes());
  modes->in_fd_ = in_fd;
  modes->out_fd_ = out_fd;
  modes->alt_screen_ = alt_screen;
  modes->active_ = true;
  if (auto taken = TakeTerminal(in_fd, out_fd, alt_screen); !taken) {
    modes->Restore();
    return std::unexpected(taken.error());
  }
  return modes;
}

TerminalModes::~TerminalModes() { Restore(); }

void TerminalModes::Restore() {
  if (!active_) return;
  active_ = false;
  suspended_ = false;
  GiveTerminalBack();
}

void TerminalModes::Suspend() {
  if (!active_ || suspended_) return;
  suspended_ = true;
  GiveTerminalBack();
}

std::expected<void, std::string> TerminalModes::Resume() {
  if (!active_) return {};
  if (suspended_) {
    suspended_ = false;
    return TakeTerminal(in_fd_, out_fd_, alt_screen_);
  }
  // Still armed: g_saved keeps the modes from before the run, which stay the ones to restore.
  if (g_saved.tty_fd >= 0) {
    termios now{};
    if (::tcgetattr(g_saved.tty_fd, &now) != 0) return std::unexpected(SystemError("cannot read the terminal mode"));
    const termios raw = MakeRaw(now);
    if (SetAttr(g_saved.tty_fd, TCSANOW, raw) != 0) return std::unexpected(SystemError("cannot put the terminal in raw mode"));
  }
  if (!WriteAll(out_fd_, EnterSequence(alt_screen_))) return std::unexpected(SystemError("cannot write to the terminal"));
  return {};
}

void RestoreTerminalFromSignal() {
  if (g_saved.armed.exchange(0, std::memory_order_acq_rel) == 0) return;
  int saved_errno = errno;
  if (g_saved.tty_fd >= 0) ::tcsetattr(g_saved.tty_fd, TCSANOW, &g_saved.saved);
  WriteLeave();
  errno = saved_errno;
}

}  // namespace dorv::term
