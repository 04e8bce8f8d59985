// Clipboard reading for "ctrl+v": spawns the first clipboard tool that works, bounded in time and size.
#include "tui/widgets/clipboard.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

// environ is handed to posix_spawnp, so each clipboard tool inherits this process's whole
// environment.
extern char** environ;

namespace dorv::widgets {
namespace {

using Clock = std::chrono::steady_clock;

using common::UniqueFd;

// Whole milliseconds left, plus one so that poll does not wake just before the deadline and spin.
// For example, 2.7 ms left truncates to 2 and returns 3, while anything under a whole millisecond
// counts as passed and returns 0.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// Waits for the child to exit until the deadline; true when it has been reaped.
bool waitUntil(pid_t pid, Clock::time_point deadline, int& status) {
  // pidfd_open gives a descriptor that becomes readable when the child exits, so poll can sleep
  // until the exit or the deadline. If the syscall fails, Get() is negative and the loop falls
  // back to sleeps of at most 5 ms.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    // WNOHANG is tried before any waiting, so a child that has already exited is reaped at once.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == ECHILD) {
      // Someone else reaps children (SIGCHLD ignored): the exit status is unknown.
      status = 0;
      return true;
    }
    // Any other waitpid error reports "not reaped", and the caller then kills the child.
    if (r < 0 && errno != EINTR) return false;
    const int left = msLeft(deadline);
    if (left == 0) return false;
    if (pidfd.Get() >= 0) {
      pollfd p{pidfd.Get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
    }
  }
}

// SIGKILL cannot be caught or ignored, so the blocking waitpid returns. It is retried on EINTR so
// that the child is always reaped.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A cut at the byte limit may split the last character; drop its leading part.
void trimPartialUtf8(std::string& s) {
  std::size_t i = s.size();
  int back = 0;
  // Walks back over at most four continuation bytes (10xxxxxx) to reach the lead byte of the last
  // character.
  while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xc0) == 0x80) {
    --i;
    ++back;
  }
  // The string is empty or holds only continuation bytes, so there is no lead byte to judge and it
  // is left as it is.
  if (i == 0) return;
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  // need is the number of continuation bytes the lead byte announces. Example: a text ending in E2
  // 82 stops with back 1 at lead E2, which needs 2, so both bytes are dropped.
  int need = 0;
  if (lead >= 0xf0) need = 3;
  else if (lead >= 0xe0) need = 2;
  else if (lead >= 0xc0) need = 1;
  if (need > back) s.resize(i - 1);
}

// Text and TimedOut end the search; Failed passes on to the next command.
enum class Outcome { Text, Failed, TimedOut };

Outcome runOne(const std::vector<std::string>& args, Clock::time_point deadline, std::size_t max_bytes,
               std::string& out) {
  if (args.empty()) return Outcome::Failed;
  int p[2];
  // O_CLOEXEC keeps both ends out of the child except as its stdout through the dup2 action, so
  // the read end sees EOF once the child's stdout is closed.
  if (::pipe2(p, O_CLOEXEC) != 0) return Outcome::Failed;
  UniqueFd rd(p[0]);
  UniqueFd wr(p[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With stdin and stderr on /dev/null the tool cannot read the terminal's input or write over the
  // screen.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, wr.Get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // The loop may block or ignore signals; the tool starts with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp searches PATH; a tool that is not installed ends either in a nonzero err here or
  // in a failed exit status, and both give Failed.
  const int err = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy of the write end is closed right away; while it stayed open, read would
  // never see EOF.
  wr.Reset();
  if (err != 0) return Outcome::Failed;

  std::string text;
  bool eof = false;
  bool full = false;
  char buf[4096];
  while (!eof && !full) {
    const int left = msLeft(deadline);
    if (left == 0) break;
    pollfd pfd{rd.Get(), POLLIN, 0};
    const int r = ::poll(&pfd, 1, left);
    if (r < 0 && errno == EINTR) continue;
    // A timeout (0) or a poll error leaves eof false, which leads to killing the tool and
    // TimedOut.
    if (r <= 0) break;
    // Reading never goes past max_bytes. Example: with 64 KiB as the limit and 60000 bytes held,
    // the next read asks for at most 4096 bytes, and the final one for 1440.
    const std::size_t want = std::min(sizeof buf, max_bytes - text.size());
    const ssize_t n = ::read(rd.Get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    // A read error is treated like EOF, and the exit status then decides the outcome.
    if (n <= 0) {
      eof = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
    full = text.size() >= max_bytes;
  }
  rd.Reset();

  // At the size limit the tool is killed rather than read to the end, and the cut text is returned
  // whatever its exit status.
  if (full) {
    killAndReap(pid);
    trimPartialUtf8(text);
    out = std::move(text);
    return Outcome::Text;
  }
  int status = 0;
  // Reaching EOF is not enough; the exit must also come before the deadline, otherwise the tool is
  // killed and the search stops.
  if (!eof || !waitUntil(pid, deadline, status)) {
    killAndReap(pid);
    return Outcome::TimedOut;
  }
  // Death by a signal or a nonzero status drops the text read so far and moves on to the next
  // command.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Outcome::Failed;
  out = std::move(text);
  return Outcome::Text;
}

}  // namespace

const std::vector<std::vector<std::string>>& clipboardCommands() {
  // A function-local static is built on the first call and returned by reference, which lets it
  // serve as the default argument of readClipboard.
  static const std::vector<std::vector<std::string>> commands = {
      {"wl-paste", "--no-newline"},
      {"xclip", "-selection", "clipboard", "-o"},
      {"xsel", "--clipboard", "--output"},
  };
  return commands;
}

std::optional<std::string> readClipboard(const std::vector<std::vector<std::string>>& commands,
                                         std::chrono::milliseconds timeout, std::size_t max_bytes) {
  // All commands share one deadline, so time spent on tools that fail shortens what the later ones
  // get.
  const auto deadline = Clock::now() + timeout;
  for (const auto& args : commands) {
    std::string text;
    switch (runOne(args, deadline, max_bytes, text)) {
      case Outcome::Text:
        return text;
      case Outcome::TimedOut:
        return std::nullopt;
      case Outcome::Failed:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace dorv::widgets
