// Real files held open by real child processes.
#include "tests/support/held_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace test_support {

// O_CLOEXEC is always added, so the descriptor reaches a child's program only after something like
// Holder clears the flag; a failed open records a test failure before aborting, so the cause shows
// in the test output.
int MakeFile(const std::string& path, int flags, off_t size, bool sparse) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    std::abort();
  }
  // A sparse file gets its length from ftruncate and a single byte at offset 0, so it takes almost
  // no disk blocks whatever size says.
  if (sparse) {
    if (::ftruncate(fd, size) != 0) std::abort();
    if (::pwrite(fd, "x", 1, 0) != 1) std::abort();
  } else {
    const std::string chunk(65536, 'x');
    // Writes in 64 KiB chunks: for size 100000 that is 65536 bytes, then 34464. A size of 0 writes
    // nothing.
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
    // Clearing FD_CLOEXEC on only these descriptors lets them survive execv under the same
    // numbers.
    for (int fd : fds) ::fcntl(fd, F_SETFD, 0);
    const char* argv[] = {"sleep", "600", nullptr};
    ::execv("/bin/sleep", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(ready[1]);
  // The pipe closes at exec, so from here on comm and cmdline are those of sleep.
  char c;
  // read returns 0 only once every copy of the write end is closed: the parent's just above, and
  // the child's at exec or _exit.
  while (::read(ready[0], &c, 1) > 0) {
  }
  ::close(ready[0]);
}

struct stat StatOfFd(pid_t pid, int fd) {
  struct stat st {};
  // stat, not lstat, follows the /proc link to the open file itself, so a deleted file still
  // yields its inode and size; on failure the zeroed stat is returned.
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  if (::stat(link.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << link;
  return st;
}

void RaiseFdLimit(rlim_t n) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The limit is never lowered.
  if (lim.rlim_cur >= n) return;
  lim.rlim_cur = n;
  // Raising rlim_max above its current value is only permitted with CAP_SYS_RESOURCE.
  if (lim.rlim_max < n) lim.rlim_max = n;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace test_support
