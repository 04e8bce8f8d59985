// The terminal comes back on every way out, seen from outside: a probe program runs on a pty
// as its controlling terminal, and the test checks the pty's modes and output after it ended.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/tui/term/pty.h"
#include "tui/term/program.h"
#include "tui/term/terminal_modes.h"

namespace dorv::term {
namespace {

using namespace std::chrono_literals;
using term::testing::Pty;

struct Child {
  pid_t pid = -1;
  int status = 0;
};

// As a session of its own with the pty as its controlling terminal; or, with `job`, as a shell runs
// a job: a process group of its own under the test, so that a stop is not dropped for want of job
// control (the kernel drops SIGTSTP for a process group with no parent outside it in its session).
Child StartProbe(Pty& pty, const char* mode, bool job = false) {
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    if (job) {
      setpgid(0, 0);
    } else {
      setsid();
      ioctl(pty.slave.Get(), TIOCSCTTY, 0);
    }
    dup2(pty.slave.Get(), 0);
    dup2(pty.slave.Get(), 1);
    dup2(pty.slave.Get(), 2);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execl(DORV_TERM_PROBE, DORV_TERM_PROBE, mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  return c;
}

// Waits for the child while reading its output, so it never blocks on a full pty.
bool WaitChild(Pty& pty, Child& c, std::string& out, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(c.pid, &c.status, WNOHANG) == c.pid) {
      pty.Drain(out, 20ms);
      return true;
    }
    pty.Drain(out, 5ms);
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, &c.status, 0);
  return false;
}

// Waits until the child has stopped, reading its output meanwhile.
bool WaitStopped(Pty& pty, Child& c, std::string& out, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(c.pid, &c.status, WNOHANG | WUNTRACED) == c.pid) {
      pty.Drain(out, 20ms);
      return WIFSTOPPED(c.status);
    }
    pty.Drain(out, 5ms);
  }
  return false;
}

bool SameTermios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

struct ExitCase {
  const char* name;
  const char* keys;  // typed, or nullptr to send `sig`
  int sig;
  int exit_code;     // -1: killed by `killed_by`
  int killed_by;
  const char* text;  // must appear in the output after the screen was left
};

const ExitCase kExitCases[] = {
    {"quit key", "q", 0, 0, 0, nullptr},
    {"model error", "x", 0, 1, 0, "probe: the program failed: boom"},
    {"SIGTERM", nullptr, SIGTERM, 0, 0, nullptr},
    {"SIGHUP", nullptr, SIGHUP, 0, 0, nullptr},
    {"SIGINT", nullptr, SIGINT, 1, 0, kInterruptedError},
    {"ctrl+c typed is a key, no signal", "\x03q", 0, 0, 0, nullptr},
    {"SIGSEGV", "s", 0, -1, SIGSEGV, nullptr},
    {"SIGABRT", "a", 0, -1, SIGABRT, nullptr},
    {"SIGBUS from outside", nullptr, SIGBUS, -1, SIGBUS, nullptr},
};

TEST(Restore, TerminalComesBackOnEveryWayOut) {
  for (const ExitCase& c : kExitCases) {
    SCOPED_TRACE(c.name);
    Pty pty = Pty::Open(80, 24);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave.Get(), &before), 0);
    Child child = StartProbe(pty, "plain");
    std::string out;
    ASSERT_TRUE(pty.ReadUntil(out, "probe ready"));
    termios during{};
    tcgetattr(pty.slave.Get(), &during);
    ASSERT_FALSE(SameTermios(before, during)) << "the probe never took the terminal";

    std::size_t ready_at = out.size();
    if (c.keys != nullptr) {
      pty.Type(c.keys);
    } else {
      kill(child.pid, c.sig);
    }
    ASSERT_TRUE(WaitChild(pty, child, out, 10s));

    if (c.exit_code >= 0) {
      ASSERT_TRUE(WIFEXITED(child.status)) << out;
      EXPECT_EQ(WEXITSTATUS(child.status), c.exit_code);
    } else {
      ASSERT_TRUE(WIFSIGNALED(child.status)) << out;
      EXPECT_EQ(WTERMSIG(child.status), c.killed_by);
    }
    termios after{};
    tcgetattr(pty.slave.Get(), &after);
    EXPECT_TRUE(SameTermios(before, after));
    std::string tail = out.substr(ready_at);
    EXPECT_NE(tail.find(LeaveSequence(true)), std::string::npos) << ::testing::PrintToString(tail);
    EXPECT_NE(tail.find("\x1b[?1000l"), std::string::npos) << "mouse reporting off";
    if (c.text != nullptr) {
      EXPECT_NE(tail.find(c.text), std::string::npos) << ::testing::PrintToString(tail);
    }
  }
}

struct SuspendCase {
  const char* name;
  const char* keys;  // typed, or nullptr to send `sig`
  int sig;
  bool restored;  // the terminal was given back before the stop (SIGSTOP cannot be caught)
};

TEST(Restore, SuspendGivesTheTerminalBackAndContinueTakesItAgain) {
  const SuspendCase cases[] = {
      {"ctrl+z typed", "\x1a", 0, true},
      {"SIGTSTP from outside", nullptr, SIGTSTP, true},
      {"SIGSTOP from outside", nullptr, SIGSTOP, false},
  };
  for (const SuspendCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty = Pty::Open(80, 24);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave.Get(), &before), 0);
    Child child = StartProbe(pty, "plain", true);
    std::string out;
    ASSERT_TRUE(pty.ReadUntil(out, "probe ready"));
    pty.Drain(out, 50ms);

    std::size_t ready_at = out.size();
    if (c.keys != nullptr) {
      pty.Type(c.keys);
    } else {
      kill(child.pid, c.sig);
    }
    bool stopped = WaitStopped(pty, child, out, 10s);
    if (!stopped) kill(child.pid, SIGKILL);
    ASSERT_TRUE(stopped) << ::testing::PrintToString(out.substr(ready_at));
    termios during{};
    tcgetattr(pty.slave.Get(), &during);
    if (c.restored) {
      EXPECT_TRUE(SameTermios(before, during)) << "cooked mode while stopped";
      std::string tail = out.substr(ready_at);
      EXPECT_NE(tail.find(LeaveSequence(true)), std::string::npos) << ::testing::PrintToString(tail);
    } else {
      // Whoever has the terminal meanwhile sets it as it likes, as a shell does.
      tcsetattr(pty.slave.Get(), TCSANOW, &before);
    }

    std::string back;
    kill(child.pid, SIGCONT);
    ASSERT_TRUE(pty.ReadUntil(back, "probe ready")) << ::testing::PrintToString(back);
    pty.Drain(back, 100ms);
    EXPECT_NE(back.find(EnterSequence(true)), std::string::npos) << ::testing::PrintToString(back);
    EXPECT_LT(back.find("\x1b[2J"), back.find("probe ready")) << "redrawn from scratch";
    termios again{};
    tcgetattr(pty.slave.Get(), &again);
    EXPECT_EQ(again.c_lflag & (ECHO | ICANON | ISIG), 0u) << "raw mode again";

    pty.Type("q");
    ASSERT_TRUE(WaitChild(pty, child, out, 10s));
    ASSERT_TRUE(WIFEXITED(child.status)) << out;
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    termios after{};
    tcgetattr(pty.slave.Get(), &after);
    EXPECT_TRUE(SameTermios(before, after));
  }
}

TEST(Restore, QuitWithATaskBlockedTenSecondsExitsAtOnce) {
  Pty pty = Pty::Open(80, 24);
  Child child = StartProbe(pty, "hang");
  std::string out;
  ASSERT_TRUE(pty.ReadUntil(out, "probe ready"));
  auto typed = std::chrono::steady_clock::now();
  pty.Type("q");
  ASSERT_TRUE(WaitChild(pty, child, out, 10s));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typed);
  std::printf("probe with a blocked task exited %lld ms after the quit key\n", static_cast<long long>(took.count()));
  ASSERT_TRUE(WIFEXITED(child.status)) << out;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << out;
  // Far below the task's 10 s; generous because a sanitizer makes start and exit slow.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace dorv::term
