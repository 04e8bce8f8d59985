// The floor scan: only the unavoidable system calls, with no formatting and no threads.
#include "bench/scan/floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace scan_bench {
namespace {

// Mirrors the record layout getdents64 fills in: d_reclen is the whole record's length and is the
// only way to reach the next record, and d_name is a NUL-terminated name of varying length that
// runs past the struct.
struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Reads batches until getdents64 returns 0 at the end or a negative value on error; both end the
// listing silently. Only names starting with a digit reach fn, which skips "." and ".." and the
// non-PID entries of /proc.
template <typename Fn>
void List(int dir, char* buf, size_t size, Fn&& fn) {
  while (true) {
    const long n = syscall(SYS_getdents64, dir, buf, size);
    if (n <= 0) return;
    for (long pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf + pos);
      pos += d->d_reclen;
      if (d->d_name[0] >= '0' && d->d_name[0] <= '9') fn(d->d_name);
    }
  }
}

}  // namespace

FloorCounts FloorScan() {
  FloorCounts counts;
  // Two buffers, because the inner fd listing refills its buffer while the outer /proc batch is
  // still being walked; static keeps 64 KiB off the stack, and concurrent calls would share them.
  static char proc_buf[32768], fd_buf[32768];
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return counts;
  List(proc, proc_buf, sizeof proc_buf, [&](const char* pid) {
    char path[64];
    std::strcpy(path, pid);
    std::strcat(path, "/fd");
    const int fd_dir = ::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) return;
    ++counts.processes;
    List(fd_dir, fd_buf, sizeof fd_buf, [&](const char* fd) {
      ++counts.fds;
      char link[PATH_MAX + 64];
      const ssize_t n = ::readlinkat(fd_dir, fd, link, sizeof link);
      // readlinkat does not NUL-terminate, so the view uses n; a failed read (n < 0) or an empty
      // one skips the fd.
      if (n <= 0 || !std::string_view(link, static_cast<size_t>(n)).ends_with(" (deleted)")) return;
      struct stat st {};
      // Flag 0 follows the link, so this stats the open file itself; st_nlink == 0 rules out a
      // live file whose path merely ends in " (deleted)".
      if (::fstatat(fd_dir, fd, &st, 0) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) {
        ++counts.deleted;
      }
    });
    ::close(fd_dir);
  });
  ::close(proc);
  return counts;
}

}  // namespace scan_bench
