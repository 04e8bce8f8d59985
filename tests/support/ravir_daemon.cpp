// The real ravir program for tests: started on a socket, stopped, and its log read.
#include "tests/support/ravir_daemon.h"

#include <signal.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace test_support {
namespace {

// The fixed arguments come first, so extra can only add to them.
std::vector<std::string> DaemonArgv(const std::string& socket_path, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {kRavirProgram, "--foreground", "--socket", socket_path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace

// These initializers depend on the declaration order socket_path_, log_path_, program_: log_path_
// is built from socket_path_, and program_ is started with both.
Daemon::Daemon(std::string socket_path, std::vector<std::string> extra)
    : socket_path_(std::move(socket_path)),
      log_path_(socket_path_ + ".log"),
      program_(DaemonArgv(socket_path_, extra), log_path_) {
  // The predicate turns true once PING is answered or the program has stopped running; the
  // trailing Running() check makes an early exit count as not ready.
  ready_ = PollUntil([this] { return AnswersPing(socket_path_, 5s) || !program_.Running(); }, 20s, 10ms) &&
           program_.Running();
}

Daemon::~Daemon() {
  Stop();
  ::unlink(log_path_.c_str());
}

int Daemon::Connect() const { return ConnectTo(socket_path_); }

// Skipped once the program is no longer running, so the pid of an ended daemon is never signalled.
void Daemon::Signal(int sig) const {
  if (program_.Running()) ::kill(program_.pid(), sig);
}

int Daemon::Kill(int sig) { return program_.Stop(sig, 10s); }

int Daemon::Stop() { return Kill(SIGTERM); }

bool Daemon::Exited(std::chrono::milliseconds limit) {
  // Wait is called only after the poll has seen the program stop running.
  if (!PollUntil([this] { return !program_.Running(); }, limit, 1ms)) return false;
  program_.Wait();
  return true;
}

std::string Daemon::Log() const { return ReadFile(log_path_); }

RunResult RunRavir(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kRavirProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = RunProgram(argv, 20s);
  // Standard output is cleared, so callers can check only the other fields of the result.
  result.out.clear();
  return result;
}

}  // namespace test_support
