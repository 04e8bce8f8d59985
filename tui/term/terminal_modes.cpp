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
  return s;
}

std::string LeaveSequence(bool alt_screen) {
  std::string s = "\x1b[0m\x1b[?2004l\x1b[?25h";
  if (alt_screen) s += "\x1b[?1049l";
  return s;
}

std::expected<std::unique_ptr<TerminalModes>, std::string> TerminalModes::Enter(int in_fd, int out_fd,
                                                                              bool alt_screen) {
  if (g_saved.armed.load(std::memory_order_acquire)) return std::unexpected("the terminal is already in use by another run");
  g_saved.tty_fd = -1;
  if (::isatty(in_fd)) {
    termios saved{};
    if (::tcgetattr(in_fd, &saved) != 0) {
      return std::unexpected(std::string("cannot read the terminal mode: ") + std::strerror(errno));
    }
    termios raw = saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    int rc;
    do {
      rc = ::tcsetattr(in_fd, TCSANOW, &raw);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return std::unexpected(std::string("cannot put the terminal in raw mode: ") + std::strerror(errno));
    }
    g_saved.tty_fd = in_fd;
    g_saved.saved = saved;
  }
  std::string leave = LeaveSequence(alt_screen);
  std::memcpy(g_saved.leave, leave.data(), leave.size());
  g_saved.leave_len = leave.size();
  g_saved.out_fd = out_fd;
  g_saved.armed.store(1, std::memory_order_release);

  std::unique_ptr<TerminalModes> modes(new TerminalModes());
  modes->active_ = true;
  if (!WriteAll(out_fd, EnterSequence(alt_screen))) {
    std::string err = std::string("cannot write to the terminal: ") + std::strerror(errno);
    modes->Restore();
    return std::unexpected(err);
  }
  return modes;
}

TerminalModes::~TerminalModes() { Restore(); }

void TerminalModes::Restore() {
  if (!active_) return;
  active_ = false;
  // Whoever takes `armed` from 1 to 0 restores; a fatal signal meanwhile finds nothing to do.
  if (g_saved.armed.exchange(0, std::memory_order_acq_rel) == 0) return;
  WriteLeave();
  if (g_saved.tty_fd >= 0) {
    int rc;
    do {
      rc = ::tcsetattr(g_saved.tty_fd, TCSADRAIN, &g_saved.saved);
    } while (rc != 0 && errno == EINTR);
  }
}

void RestoreTerminalFromSignal() {
  if (g_saved.armed.exchange(0, std::memory_order_acq_rel) == 0) return;
  int saved_errno = errno;
  if (g_saved.tty_fd >= 0) ::tcsetattr(g_saved.tty_fd, TCSANOW, &g_saved.saved);
  WriteLeave();
  errno = saved_errno;
}

}  // namespace dorv::term
