// Child processes of a test: waiting on them, starting programs, and running one to its end.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace test_support {

// The condition is tried before the deadline is checked, so even a zero limit gives it one try,
// and the last sleep can run past limit by up to `every`.
bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

// SIGKILL cannot be caught or ignored, so the Wait that follows returns and the child is not left
// as a zombie.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

bool ChildProcess::Running() const {
  if (pid_ <= 0 || reaped_) return false;
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so a later Wait still gets its status; info is zero-filled,
  // so si_pid stays 0 while the child has not exited.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

int ChildProcess::Wait() {
  if (pid_ <= 0 || reaped_) return -1;
  int status = 0;
  // An interrupted wait is retried; any other error ends the wait with status -1.
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  // Set even when waitpid failed, so later calls to Wait, Stop and the destructor leave this pid
  // alone and Wait returns -1.
  reaped_ = true;
  return status;
}

int ChildProcess::Stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return -1;
  ::kill(pid_, sig);
  // A child that ignores sig must not hang the test run.
  if (!PollUntil([this] { return !Running(); }, grace, 5ms)) ::kill(pid_, SIGKILL);
  return Wait();
}

namespace {

// The pointers point into args, so args must outlive the result and stay unchanged; the trailing
// null ends the list as execv and execvp require.
std::vector<char*> ArgvOf(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

void Redirect(int target, const char* path, int flags) {
  // The new descriptor closes at exec, but the copy made on target by dup2 has no close-on-exec
  // flag and stays open. When open fails, target keeps what the child inherited.
  const int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd >= 0) ::dup2(fd, target);
}

}  // namespace

ChildProgram::ChildProgram(const std::vector<std::string>& argv, const std::string& stderr_path) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = ArgvOf(args);
  pid_ = ::fork();
  // Only the child takes this branch. _exit skips the test process's destructors and atexit
  // handlers when exec fails. When fork fails, pid_ stays -1, so Running, Wait and Stop treat it
  // as no child.
  if (pid_ == 0) {
    Redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
    Redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
    Redirect(STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult result;
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = ArgvOf(args);
  int out[2], err[2];
  // Close-on-exec keeps the read ends out of the started program, while its dup2 copies on
  // descriptors 1 and 2 survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  // The parent closes its write ends right after fork. After that, end of file on a pipe comes
  // only when the child, and whatever inherited the pipe from it, has closed it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    Redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  // Both pipes are drained together, so a child that fills one is never stuck on it. The run ends
  // when both close, or when the child has ended (a program that leaves a daemon behind holding
  // them) and what it wrote has been read.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* text[2] = {&result.out, &result.err};
  // Returns true only when bytes came. End of file, or an error other than EINTR or EAGAIN, closes
  // that pipe and sets it to -1, and poll then ignores it.
  auto read_from = [&](int i) {
    char buf[4096];
    const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
    if (n > 0) {
      text[i]->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(p[i].fd);
      p[i].fd = -1;
    }
    return n > 0;
  };
  int status = 0;
  bool ended = false;
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    // A 50 ms poll with nothing ready is what lets the loop check the child and the deadline.
    if (::poll(p, 2, 50) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd >= 0 && p[i].revents != 0) read_from(i);
      }
      continue;
    }
    // Once the child is reaped, the pipes are made non-blocking, so what is buffered is read
    // without waiting for a close that a lingering holder may never make.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0) continue;
        ::fcntl(p[i].fd, F_SETFL, O_NONBLOCK);
        while (p[i].fd >= 0 && read_from(i)) {
        }
        if (p[i].fd >= 0) {
          ::close(p[i].fd);
          p[i].fd = -1;
        }
      }
      break;
    }
    // This only kills the child; the loop goes on until the pipes close or waitpid sees the end,
    // so output written before the kill is still kept.
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  }
  // Skipped when the child was reaped above; a failed wait leaves status at -1 although the output
  // was captured.
  while (!ended && ::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.status = status;
  return result;
}

// Each single quote closes the quoting, adds an escaped quote and reopens, so it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace test_support
