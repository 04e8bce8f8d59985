// Child processes holding files, for the daemon's tests.
#include "tests/ravir/holder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace ravir::testing {

// Builds the template from $TMPDIR, or /tmp when it is unset or empty; mkdtemp replaces the six
// X's in place in the string's buffer and creates the directory, and a failure aborts the whole
// test run.
ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ravir-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing out of the destructor; a failed removal
  // is ignored.
  std::filesystem::remove_all(path_, ec);
}

int MakeFile(const std::string& path, int flags, off_t size, bool sparse) {
  // O_CLOEXEC is always added, so the descriptor reaches a Holder's child only because Holder
  // clears the flag on the fds it is given. The caller owns the returned fd.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << strerror(errno);
    std::abort();
  }
  if (sparse) {
    // Sparse: ftruncate sets the length, then one byte at offset 0 allocates a single block, so
    // for 8 MiB the size is 8388608 while st_blocks stays small.
    if (::ftruncate(fd, size) != 0) std::abort();
    if (::pwrite(fd, "x", 1, 0) != 1) std::abort();
  } else {
    const std::string chunk(65536, 'x');
    // Writes 64 KiB chunks at explicit offsets; size 150000, for example, gives writes of 65536,
    // 65536 and 18928 bytes. A short or failed write aborts.
    for (off_t done = 0; done < size;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(size - done, chunk.size()));
      if (::pwrite(fd, chunk.data(), n, done) != static_cast<ssize_t>(n)) std::abort();
      done += static_cast<off_t>(n);
    }
  }
  ::fsync(fd);
  return fd;
}

Holder::Holder(const std::vector<int>& fds) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    // Runs in the child only, so clearing FD_CLOEXEC there keeps just these descriptors, under the
    // same numbers, across execv without touching the parent's flags.
    for (int fd : fds) ::fcntl(fd, F_SETFD, 0);
    const char* argv[] = {"sleep", "600", nullptr};
    ::execv("/bin/sleep", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(ready[1]);
  // The pipe closes at exec, so from here on comm and cmdline are those of sleep.
  char c;
  // The parent's own write end was closed first, otherwise EOF would never come; the child's copy
  // closes at exec or at _exit(127), so the loop ends either way.
  while (::read(ready[0], &c, 1) > 0) {
  }
  ::close(ready[0]);
}

Holder::~Holder() {
  // Kills and reaps only if Wait has not run yet, so no zombie is left behind.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

bool Holder::Running() const {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOHANG returns at once and WNOWAIT leaves the child waitable, so a later Wait can still reap
  // it; si_pid stays 0 in the zeroed info while the child has not exited. A waitid error reads as
  // not running.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

int Holder::Wait() {
  int status = 0;
  // Retries only on EINTR; on any other error the loop ends with status 0 and the child is still
  // marked reaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

struct stat StatOfFd(pid_t pid, int fd) {
  struct stat st {};
  // stat, unlike lstat, follows the /proc fd link to the open file itself, so it works for deleted
  // files.
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // A failure is recorded as a test failure and the zeroed stat is returned.
  if (::stat(link.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << link;
  return st;
}

}  // namespace ravir::testing

namespace ravir::testing {

ForkedChild::~ForkedChild() {
  // pid_ > 0 skips a failed fork, where pid_ is -1 and kill(-1, ...) would signal every process
  // the test may signal.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

bool ForkedChild::Running() const {
  if (reaped_) return false;
  siginfo_t info{};
  // Same non-reaping probe as Holder::Running: the child stays waitable for Wait.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

int ForkedChild::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

int ConnectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes into the zeroed address, so the path stays
  // terminated; a longer path is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadAll(int fd, int limit_ms) {
  std::string out;
  char buf[65536];
  // One deadline for the whole read: each poll waits only the time left, so limit_ms bounds the
  // total, not each wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error ends the read, as do EOF or a recv error below; whatever was read so
    // far is returned.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void RaiseFdLimit(rlim_t n) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Never lowers the limit.
  if (lim.rlim_cur >= n) return;
  lim.rlim_cur = n;
  // Raising the hard limit needs privilege; without it setrlimit fails and both limits stay as
  // they were.
  if (lim.rlim_max < n) lim.rlim_max = n;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace ravir::testing
