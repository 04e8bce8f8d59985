// The real dorv binary at start-up: options, socket choice, the daemon check, exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/fake_daemon/fake_daemon.h"
#include "tests/tui/expected_usage.h"

namespace {

using namespace std::chrono_literals;
using dorv::fake::ScriptedDaemon;

// Printed on standard error after the "[!]" line when the daemon check fails.
const char kHelp[] =
    "The ravir daemon isn't reachable. Start it first:\n"
    "    sudo ravir                    (background daemon)\n"
    "    sudo ravir --foreground        (stays attached, e.g. under systemd)\n"
    "    sudo systemctl start dorv      (if installed via the .deb)\n";

struct DorvRun {
  // -1 also stays when a pipe or pseudo-terminal could not be made.
  int status = -1;  // exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs dorv with args and DORV_SOCKET (unset when null); ends it after the time limit, which only
// a dorv that started its UI reaches: SIGTERM first, SIGKILL if that does not end it.
// Standard input is /dev/null, or with ttyInput the slave of a fresh pseudo-terminal.
DorvRun runDorv(const std::vector<std::string>& args, const char* envSocket, std::chrono::milliseconds limit = 15s,
                bool ttyInput = false) {
  int out[2], err[2];
  // The originals close on exec, so after dup2 the child's stdout and stderr are the only write
  // ends left in dorv, and the reads end once it exits.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  int master = -1, slave = -1;
  // The master stays with the test; the slave becomes dorv's standard input.
  if (ttyInput && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int in = ttyInput ? slave : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    if (envSocket) {
      ::setenv("DORV_SOCKET", envSocket, 1);
    } else {
      ::unsetenv("DORV_SOCKET");
    }
    // DORV_BINARY is the path the build gives the test; it is also argv[0].
    std::vector<char*> argv{const_cast<char*>(DORV_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(DORV_BINARY, argv.data());
    // 127 marks an exec that failed, since the test process must not run on in the child.
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Closing the parent's write ends and slave lets only dorv hold them, so end of file comes when
  // it exits.
  if (ttyInput) ::close(slave);
  DorvRun r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool termed = false;
  bool killed = false;
  // Runs until both pipes reach end of file, reading whichever has data.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the first deadline SIGTERM is sent and the deadline moves 5 s on; at the second SIGKILL
    // is sent, killed is set, and from then on poll waits with no limit.
    if (left <= 0ms && !killed) {
      ::kill(child, termed ? SIGKILL : SIGTERM);
      killed = termed;
      termed = true;
      deadline = std::chrono::steady_clock::now() + 5s;
      continue;
    }
    // A failed poll, for example one cut short by a signal, is simply tried again.
    if (::poll(p, 2, killed ? -1 : static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Closed pipes are marked with fd -1, which poll ignores.
      if (p[i].fd < 0 || !p[i].revents) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      // A read of zero or an error counts as that pipe's end.
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (ttyInput) ::close(master);
  // A run ended by a signal reports -1, which no exit case expects.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The fake daemon answers PING with a pong, so dorv's check passes.
const char* kPong = "[PING]\nline {\"type\":\"pong\"}\n";

// Help exits 0 and a command-line error exits 2; either way the usage goes to standard error
// alone.
TEST(Startup, HelpAndCommandLineErrors) {
  ScriptedDaemon d(kPong);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help", "-bogus"}, ""},
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-pid", "abc"}, "invalid value \"abc\" for flag -pid: parse error\n"},
      {{"-pid", "-1"}, "invalid value \"-1\" for flag -pid: a process id is never negative\n"},
      {{"-min-size"}, "flag needs an argument: -min-size\n"},
      {{"-interval", "5 minutes"}, "invalid value \"5 minutes\" for flag -interval: parse error\n"},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    DorvRun r = runDorv(args, d.SocketPath().c_str());
    EXPECT_EQ(r.status, line.empty() ? 0 : 2);
    EXPECT_EQ(r.err, line + kUsage);
    EXPECT_EQ(r.out, "");
  }
  // The daemon is never asked when the command line ends the run.
  EXPECT_TRUE(d.Connections().empty());
}

TEST(Startup, UnreachableDaemon) {
  // "Pong" differs in case from the expected reply, so this daemon is reachable but fails the
  // check.
  ScriptedDaemon d("[PING]\nline {\"type\":\"Pong\"}\n");
  const std::string missing = d.Dir() + "/missing.sock";
  const std::pair<std::string, std::string> cases[] = {
      {missing, "can't reach ravir at " + missing + " (dial unix " + missing +
                    ": connect: no such file or directory). Start the daemon first, e.g.: sudo ravir  (or "
                    "`systemctl start dorv`)"},
      {d.SocketPath(), "unexpected response to PING: \"Pong\""},
  };
  for (const auto& [socket, message] : cases) {
    DorvRun r = runDorv({"-socket", socket}, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[!] " + message + "\n\n" + kHelp);
    EXPECT_EQ(r.out, "");
  }
}

// Without a terminal to draw on, dorv ends at once with one line instead of drawing into a file
// or pipe until it is killed.
TEST(Startup, NoTerminalExitsWithOneLine) {
  const struct {
    bool ttyInput;
    std::string err;
  } cases[] = {
      {false, "dorv: standard input is not a terminal\n"},
      {true, "dorv: standard output is not a terminal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    ScriptedDaemon d(kPong);
    auto start = std::chrono::steady_clock::now();
    DorvRun r = runDorv({}, d.SocketPath().c_str(), 10s, c.ttyInput);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Finishing under the limit shows dorv ended on its own and not through the signals in
    // runDorv.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "ended by the test, not by itself";
  }
}

// A reachable daemon: which socket got the PING, and that the run went past the check.
void expectPingedAndStarted(const DorvRun& r, ScriptedDaemon& asked, ScriptedDaemon* notAsked) {
  // The first connection must carry exactly one PING line.
  EXPECT_TRUE(asked.daemon().WaitForConnections(1, 5s));
  ASSERT_FALSE(asked.Connections().empty());
  EXPECT_EQ(asked.Connections()[0].received, "PING\n");
  if (notAsked) {
    EXPECT_TRUE(notAsked->Connections().empty());
  }
  // No "[!]" line means the daemon check passed.
  EXPECT_EQ(r.err.find("[!]"), std::string::npos) << r.err;
#ifndef DORV_RUNS_UI
  // Without DORV_RUNS_UI the run is expected to end cleanly and silently once the check passes.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
#endif
}

TEST(Startup, SocketChoice) {
  ScriptedDaemon option(kPong), env(kPong);
  {
    SCOPED_TRACE("-socket beats DORV_SOCKET");
    // The short limit suffices, since a run that starts its UI is ended with a signal anyway.
    DorvRun r = runDorv({"-socket", option.SocketPath()}, env.SocketPath().c_str(), 3s);
    expectPingedAndStarted(r, option, &env);
  }
  {
    SCOPED_TRACE("an empty -socket falls back to DORV_SOCKET");
    ScriptedDaemon option2(kPong), env2(kPong);
    // option2 is never passed to dorv; the check only confirms that it got no connection.
    DorvRun r = runDorv({"-socket="}, env2.SocketPath().c_str(), 3s);
    expectPingedAndStarted(r, env2, &option2);
  }
}

TEST(Startup, ArgumentsAfterTheFirstPositionalAreIgnored) {
  ScriptedDaemon d(kPong);
  // Parsing stops at "extra", so the later unknown flag and bad pid value are never read and the
  // run goes on to the daemon check.
  DorvRun r = runDorv({"-pid", "12", "extra", "-bogus", "-pid", "x"}, d.SocketPath().c_str(), 3s);
  expectPingedAndStarted(r, d, nullptr);
}

}  // namespace
