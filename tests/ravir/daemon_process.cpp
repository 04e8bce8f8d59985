// Starting, stopping and calling the real daemon from tests.
#include "tests/ravir/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ravir/server/socket_file.h"

namespace ravir::testing {
namespace {

// Builds an argv of RAVIR_PROGRAM followed by args, then forks. The child reads from /dev/null,
// writes its stdout to /dev/null and its stderr to err_path, then execs. The parent gets the
// child's pid back and must reap it with waitpid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& err_path) {
  std::vector<char*> argv;
  std::string program = RAVIR_PROGRAM;
  argv.push_back(program.data());
  // execv needs non-const char*, so the pointers go into this local copy, which lives until the
  // child has exec'd.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // argv is complete before the fork, so the child only opens files, duplicates descriptors and
  // execs.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // O_TRUNC makes sure output left at the same path by an earlier run never shows up in this
    // run's log.
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Returns the whole file as a string. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// log_path_ is built from socket_path_, which works because socket_path_ is declared first. For
// example, "/tmp/d.sock" logs to "/tmp/d.sock.log".
Daemon::Daemon(std::string socket_path, std::vector<std::string> extra)
    : socket_path_(std::move(socket_path)), log_path_(socket_path_ + ".log") {
  std::vector<std::string> args = {"--foreground", "--socket", socket_path_};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = Spawn(args, log_path_);
  // For up to 20 s, each round tries a PING, bounded at 5 s. If the child has already exited, it
  // is reaped and pid_ becomes -1, so ready_ stays false and the destructor has nothing to stop.
  // If the time runs out, pid_ is kept, so the destructor still stops the child.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (AnswersPing(socket_path_, std::chrono::seconds(5))) {
      ready_ = true;
      return;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Daemon::~Daemon() {
  if (pid_ > 0) Stop();
  ::unlink(log_path_.c_str());
}

// Returns -1 when no child is running, so a second call does nothing. Otherwise it returns the raw
// waitpid status, to be read with WIFEXITED or WIFSIGNALED.
int Daemon::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A daemon that ignores SIGTERM must not hang the test run: it is killed after 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      // A blocking wait, retried on EINTR, so the killed child is reaped before pid_ is cleared.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Cleared so that neither the destructor nor another Stop signals a pid the system may have
  // reused.
  pid_ = -1;
  return status;
}

std::string Daemon::Log() const { return ReadFile(log_path_); }

// mkstemp only reserves a unique name. Its descriptor is closed at once because Spawn reopens the
// path by name.
RunResult RunRavir(const std::vector<std::string>& args) {
  char err_path[] = "/tmp/ravir-run-XXXXXX";
  const int fd = ::mkstemp(err_path);
  ::close(fd);
  RunResult result;
  const pid_t pid = Spawn(args, err_path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polled every 5 ms. After SIGKILL, status reports death by signal rather than an exit code.
  while (::waitpid(pid, &result.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &result.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This is read only after the child is reaped, so everything it wrote to stderr is in the file.
  result.err = ReadFile(err_path);
  ::unlink(err_path);
  return result;
}

std::string Exchange(const std::string& socket_path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and at most sizeof sun_path - 1 bytes are copied, so sun_path always ends in a
  // NUL.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so errno is saved and restored; callers then see why connect failed.
    const int err = errno;
    ::close(fd);
    errno = err;
    return "";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a peer that closed early into a send error instead of a SIGPIPE that
    // would kill the test. A failed send stops sending, but the reply is still read.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Each wait for data is bounded at 30 s. recv returning 0 means the daemon closed, which is
    // the normal end.
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// A trailing line feed adds no empty line: "a\nb\n" and "a\nb" both give {"a","b"}, "\n\n" gives
// {"",""}, and "" gives {}.
std::vector<std::string> Lines(const std::string& reply) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < reply.size()) {
    const size_t nl = reply.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(reply.substr(start));
      break;
    }
    out.push_back(reply.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace ravir::testing
