// ravir: the root daemon behind dorv. Start-up, detaching, signals and the orderly stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// Closes every descriptor above standard error that is not in keep: a detached daemon holds
// nothing its starter happened to leave open (a terminal, a pipe someone waits on, a lock).
void CloseInheritedFds(std::vector<int> keep) {
  keep.push_back(STDERR_FILENO);
  std::sort(keep.begin(), keep.end());
  unsigned first = STDERR_FILENO + 1;
  for (int k : keep) {
    if (k < static_cast<int>(first)) continue;
    if (static_cast<unsigned>(k) > first) ::syscall(SYS_close_range, first, static_cast<unsigned>(k) - 1, 0);
    first = static_cast<unsigned>(k) + 1;
  }
  ::syscall(SYS_close_range, first, UINT_MAX, 0);
}

// The systemd sockets (from fd 3 on) when they were passed to this very process.
int SystemdSocketCount() {
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* fds_text = std::getenv("LISTEN_FDS");
  if (pid_text == nullptr || fds_text == nullptr) return 0;
  if (std::strtol(pid_text, nullptr, 10) != ::getpid()) return 0;
  return static_cast<int>(std::clamp(std::strtol(fds_text, nullptr, 10), 0L, 64L));
}

// Relative to the directory ravir was started in, before a detached daemon changes to /.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::vector<char> cwd(PATH_MAX);
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  std::string dir = cwd.data();
  if (dir != "/") dir.push_back('/');
  return dir + path;
}

void DetachStdio() {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) ::close(null_fd);
}

int RunDaemon(const Options& options, const std::string& socket_path, std::optional<gid_t> group,
              StartReport report) {
  RaiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  // A log on a terminal that stops background writers (stty tostop) would stop the whole daemon.
  ::signal(SIGTTOU, SIG_IGN);
  // Blocked before any thread exists, so every thread inherits the mask and only the signalfd
  // sees these. SIGHUP reopens nothing (the log is standard error) and never kills ravir.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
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
    auto created = CreateListeningSocket(socket_path, group, stop_fd.Get());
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
  server_options.on_hangup = [] {
    Log("SIGHUP: the log is standard error, there is no log file to reopen; carrying on");
  };
  auto served = Serve(std::move(socket.fd), stop_fd.Get(), server_options);
  if (served && *served != 0) Log("stopping on {}", strsignal(*served));
  RemoveSocketFile(socket);
  const int status = served ? 0 : 1;
  if (!served) {
    Log("stopped: {}", served.error());
  } else {
    Log("stopped");
  }
  // The last lines get a moment; a log that does not take them does not hold the exit.
  FlushLog(std::chrono::milliseconds(300));
  return status;
}

// Forks; the parent waits for the child's start report and exits 0 only once it listens. A
// stop signal while it waits stops the child too.
int Detach(const Options& options, const std::string& socket_path, std::optional<gid_t> group) {
  const int systemd_sockets = SystemdSocketCount();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  UniqueFd stop_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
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
    stop_fd.Reset();
    ::setsid();
    if (::chdir("/") != 0) {
      // The socket path is absolute already; staying where we are is harmless.
    }
    std::vector<int> keep{write_end.Get()};
    for (int i = 0; i < systemd_sockets; ++i) keep.push_back(3 + i);
    if (systemd_sockets > 0) ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    CloseInheritedFds(keep);
    return RunDaemon(options, socket_path, group, StartReport(write_end.Release()));
  }
  write_end.Reset();
  std::string report;
  char buf[512];
  while (true) {
    pollfd p[2] = {{read_end.Get(), POLLIN, 0}, {stop_fd.Get(), POLLIN, 0}};
    if (::poll(p, stop_fd ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents & POLLIN) {
      signalfd_siginfo info{};
      (void)!::read(stop_fd.Get(), &info, sizeof info);
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
      std::fprintf(stderr, "ravir: stopped by %s during start-up\n",
                   strsignal(static_cast<int>(info.ssi_signo)));
      return 1;
    }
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
  const std::string socket_path = AbsolutePath(ResolveSocketPath(*options));
  if (options->foreground) {
    EnableLog(true);
    return RunDaemon(*options, socket_path, group, StartReport(-1));
  }
  return Detach(*options, socket_path, group);
}
