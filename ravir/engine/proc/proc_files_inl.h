// Template part of proc_files.h: the getdents64 walk.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace ravir {

namespace detail {
// Layout the kernel writes for getdents64.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};
}  // namespace detail

template <typename Fn>
bool ForEachDirEntry(int dir_fd, std::vector<char>& buffer, Fn&& fn) {
  // The buffer is kept at 32 KiB or more so that one getdents64 call returns many records; a
  // caller's buffer that is already larger stays as it is and is reused between calls.
  if (buffer.size() < 32768) buffer.resize(32768);
  while (true) {
    const long n = RetryEintr(
        [&] { return syscall(SYS_getdents64, dir_fd, buffer.data(), buffer.size()); });
    if (n < 0) return false;
    if (n == 0) return true;
    for (long pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const detail::LinuxDirent64*>(buffer.data() + pos);
      // pos moves on before the "." and ".." test, so skipping them still reaches the next record;
      // d_reclen covers the name and its padding.
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      fn(name);
    }
  }
}

}  // namespace ravir
