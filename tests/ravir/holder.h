// Test fixtures: real files (deleted, linked, sparse, memfd) held open by real child processes.
#pragma once

#include <sys/stat.h>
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
