// Reading /proc relative to directory descriptors, so a process that goes away mid-read is noticed
// as missing entries rather than read through a reused PID.
#include "ravir/engine/proc/proc_files.h"

#include <fcntl.h>

#include <climits>

namespace ravir {

UniqueFd OpenAt(int dir, const char* name, int flags) {
  return UniqueFd(RetryEintr([&] { return ::openat(dir, name, flags | O_CLOEXEC); }));
}

UniqueFd OpenDirAt(int dir, const char* name) {
  return OpenAt(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

bool ListNumericEntries(int dir_fd, std::vector<char>& buffer, std::vector<int>& out) {
  return ForEachDirEntry(dir_fd, buffer, [&](const char* name) {
    long value = 0;
    for (const char* p = name; *p; ++p) {
      if (*p < '0' || *p > '9' || value > INT_MAX / 10) return;
      value = value * 10 + (*p - '0');
    }
    if (value <= INT_MAX) out.push_back(static_cast<int>(value));
  });
}

std::optional<std::string> ReadSmallFile(int dir, const char* name, size_t max) {
  UniqueFd fd = OpenAt(dir, name, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  std::string out;
  char chunk[4096];
  while (out.size() < max) {
    const ssize_t n = RetryEintr([&] { return ::read(fd.Get(), chunk, sizeof chunk); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(chunk, std::min(static_cast<size_t>(n), max - out.size()));
  }
  return out;
}

std::optional<std::string> ReadProcRecord(int dir, const char* name, size_t max) {
  UniqueFd fd = OpenAt(dir, name, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  std::string out(max, '\0');
  const ssize_t n = RetryEintr([&] { return ::read(fd.Get(), out.data(), out.size()); });
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string_view> DeletedPathFromLink(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.empty() || link.front() != '/') return std::nullopt;  // anon_inode:, socket:, pipe:
  if (link.starts_with("/memfd:")) return std::nullopt;
  if (!link.ends_with(kDeleted)) return std::nullopt;
  link.remove_suffix(kDeleted.size());
  return link;
}

std::optional<std::string_view> ReadFdLink(int fd_dir, const char* name,
                                           char (&buf)[kLinkBufferSize]) {
  const ssize_t n = ::readlinkat(fd_dir, name, buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
  return std::string_view(buf, static_cast<size_t>(n));
}

}  // namespace ravir
