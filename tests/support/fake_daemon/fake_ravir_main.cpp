// fake_ravir: the scripted fake daemon as a program, for end-to-end runs of the real dorv.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tests/support/fake_daemon/fake_daemon.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int usage() {
  std::fprintf(stderr, "usage: fake_ravir --socket PATH --script FILE [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket, script, logPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--socket") {
      socket = argv[++i];
    } else if (a == "--script") {
      script = argv[++i];
    } else if (a == "--log") {
      logPath = argv[++i];
    } else {
      return usage();
    }
  }
  if (socket.empty() || script.empty()) return usage();

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Blocked until sigsuspend, so a signal cannot slip in between the check and the wait; the
  // daemon's threads inherit the mask and leave the signals to this one.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &old);

  // The script is read again for every connection, so a test may rewrite it mid-run.
  dorv::fake::FakeDaemon daemon(socket, [script] { return readFile(script); }, logPath);
  std::string why;
  if (!daemon.Start(&why)) {
    std::fprintf(stderr, "fake_ravir: %s\n", why.c_str());
    return 1;
  }
  while (!gStop) sigsuspend(&old);
  daemon.Stop();
  return 0;
}
