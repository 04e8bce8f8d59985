// Test fixtures: real files (deleted, linked, sparse, memfd) held open by real child processes.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace ravir::testing {

// A scratch directory under $TMPDIR (else /tmp), removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Opens path with flags | O_CLOEXEC (mode 0644), writes size bytes of 'x' (or, when sparse, sets
// the size and writes one byte) and returns the fd. Aborts on error.
int MakeFile(const std::string& path, int flags, off_t size, bool sparse = false);

// A child that runs /bin/sleep 600 while holding the given descriptors of the test process under
// the same numbers; no other descriptor of the test reaches it. Killed and reaped at the end.
class Holder {
 public:
  explicit Holder(const std::vector<int>& fds);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  pid_t pid() const { return pid_; }
  // True while the child has not exited (it is not reaped here).
  bool Running() const;
  // Waits for the child to end; returns the wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// fstat of fd N of another process, through /proc/PID/fd/N.
struct stat StatOfFd(pid_t pid, int fd);

}  // namespace ravir::testing

namespace ravir::testing {

// A forked copy of the test running body (no exec), then exiting 0; killed and reaped at the end.
class ForkedChild {
 public:
  template <typename Body>
  explicit ForkedChild(Body body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing may unwind back into the test framework's copy in the child.
      try {
        body();
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
  }
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  pid_t pid() const { return pid_; }
  bool Running() const;
  int Wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A blocking connection to the Unix socket at path; -1 when it failed.
int ConnectTo(const std::string& path);

// Reads from fd until it closes or limit passes.
std::string ReadAll(int fd, int limit_ms = 30000);

// Raises this process's descriptor limit to at least n (as root, beyond the hard limit too).
void RaiseFdLimit(rlim_t n);

}  // namespace ravir::testing
