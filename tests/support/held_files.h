// Real files (deleted, linked, sparse, memfd) held open by real child processes.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace test_support {

// Opens path with flags | O_CLOEXEC (mode 0644), writes size bytes of 'x' (or, when sparse, sets
// the size and writes one byte) and returns the fd. Aborts on error.
int MakeFile(const std::string& path, int flags, off_t size, bool sparse = false);

// A child that runs /bin/sleep 600 while holding the given descriptors of the test process under
// the same numbers; no other descriptor of the test reaches it.
class Holder : public ChildProcess {
 public:
  explicit Holder(const std::vector<int>& fds);
};

// fstat of fd N of another process, through /proc/PID/fd/N.
struct stat StatOfFd(pid_t pid, int fd);

// Raises this process's descriptor limit to at least n (as root, beyond the hard limit too).
void RaiseFdLimit(rlim_t n);

}  // namespace test_support
