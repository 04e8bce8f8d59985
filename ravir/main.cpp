// ravir: the root daemon behind dorv. Start-up, detaching, signals and the orderly stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "ravir/server/access.h"
#include "ravir/log.h"
#include "ravir/options.h"
#include "ravir/server/server.h"
#include "ravir/server/socket_file.h"
#include "ravir/engine/engine.h"
#include "ravir/engine/stream.h"

#ifndef RAVIR_VERSION
#define RAVIR_VERSION "0.0.0"
#endif

namespace {

using namespace ravir;

// Tells the waiting parent how start-up went: "ok", or the reason it failed.
class StartReport {
 public:
  explicit StartReport(int fd) : fd_(fd) {}
  void Fail(const std::string& why) {
    if (fd_) {
      Write(why);
      fd_.Reset();
    } else {
      std::fprintf(stderr, "ravir: %s\n", why.c_str());
    }
  }
  void Ok() {
    if (fd_) Write("ok");
    fd_.Reset();
  }

 private:
  void Write(std::string_view text) {
    (void)!::write(fd_.Get(), text.data(), text.size());
  }
  UniqueFd fd_;
};

void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void DetachStdio() {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) ::close(null_fd);
}

int RunDaemon(const Options& options, std::optional<gid_t> group, StartReport report) {
  RaiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread exists, so every thread inherits the mask and only the signalfd
  // sees these.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  UniqueFd stop_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stop_fd) {
    report.Fail("cannot create a signalfd: " + ErrnoText(errno));
    return 1;
  }

  if (auto engine = StartEngine(options.engine); !engine) {
    report.Fail(engine.error());
    return 1;
  }

  auto activated = SocketFromSystemd();
  if (!activated) {
    report.Fail(activated.error());
    return 1;
  }
  ListeningSocket socket;
  if (*activated) {
    socket = std::move(**activated);
  } else {
    auto created = CreateListeningSocket(ResolveSocketPath(options), group);
    if (!created) {
      report.Fail(created.error());
      return 1;
    }
    socket = std::move(*created);
  }

  if (!options.foreground) DetachStdio();
  Log("started on {}{} as uid {} (pid {})", socket.path.empty() ? "an unnamed socket" : socket.path,
      *activated ? " (from systemd)" : "", ::geteuid(), ::getpid());
  Log("{}", EngineLogLine());
  report.Ok();

  ServerOptions server_options;
  server_options.access = AccessPolicy{::geteuid(), group};
  // More workers than cores: a client slow to read its reply holds a worker up to the reply timeout.
  server_options.workers = static_cast<int>(std::max(8u, 4 * std::thread::hardware_concurrency()));
  auto served = Serve(std::move(socket.fd), stop_fd.Get(), server_options);
  signalfd_siginfo info{};
  if (::read(stop_fd.Get(), &info, sizeof info) == sizeof info) {
    Log("stopping on {}", strsignal(static_cast<int>(info.ssi_signo)));
  }
  RemoveSocketFile(socket);
  if (!served) {
    Log("stopped: {}", served.error());
    return 1;
  }
  Log("stopped");
  return 0;
}

// Forks; the parent waits for the child's start report and exits 0 only once it listens.
int Detach(const Options& options, std::optional<gid_t> group) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "ravir: cannot create a pipe: %s\n", ErrnoText(errno).c_str());
    return 1;
  }
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "ravir: cannot fork: %s\n", ErrnoText(errno).c_str());
    return 1;
  }
  if (child == 0) {
    read_end.Reset();
    ::setsid();
    if (::chdir("/") != 0) {
      // Nothing relative is ever opened; staying where we are is harmless.
    }
    return RunDaemon(options, group, StartReport(write_end.Release()));
  }
  write_end.Reset();
  std::string report;
  char buf[512];
  while (true) {
    const ssize_t n = RetryEintr([&] { return ::read(read_end.Get(), buf, sizeof buf); });
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  if (report == "ok") return 0;
  if (report.empty()) report = "the daemon exited during start-up";
  std::fprintf(stderr, "ravir: %s\n", report.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "ravir: %s\n%s", options.error().c_str(), UsageText().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("ravir %s\n", RAVIR_VERSION);
    return 0;
  }
  std::optional<gid_t> group;
  if (options->group) {
    group = LookupGroup(*options->group);
    if (!group) {
      std::fprintf(stderr, "ravir: no group named %s\n", options->group->c_str());
      return 1;
    }
  }
  if (options->foreground) {
    EnableLog(true);
    return RunDaemon(*options, group, StartReport(-1));
  }
  return Detach(*options, group);
}
