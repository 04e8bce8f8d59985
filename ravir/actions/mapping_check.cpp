// Looks for a deleted file in /proc/PID/maps, reading each maps file in one buffer that is kept
// between processes and skipping every line that is not a deleted file's.
#include "ravir/actions/mapping_check.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ravir/engine/proc/proc_files.h"

namespace ravir {
namespace {

// A maps line: address perms offset major:minor inode [path]. Stacked filesystems (overlayfs)
// show the inode of the layer below with another device number, so the inode decides alone: a
// false match only refuses a truncation, a missed one crashes a process.
bool LineHasInode(std::string_view line, uint64_t inode) {
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    pos = line.find(' ', pos);
    if (pos == std::string_view::npos) return false;
    ++pos;
  }
  uint64_t ino = 0;
  const auto r = std::from_chars(line.data() + pos, line.data() + line.size(), ino, 10);
  return r.ec == std::errc() && ino == inode;
}

// Reads all of an open maps file into buf (grown, never shrunk); false when it cannot be read.
bool ReadAll(int fd, std::vector<char>& buf, size_t& len) {
  len = 0;
  while (true) {
    if (buf.size() - len < 65536) buf.resize(buf.size() + 65536 + buf.size() / 2);
    const ssize_t n = RetryEintr([&] { return ::read(fd, buf.data() + len, buf.size() - len); });
    if (n < 0) return false;
    if (n == 0) return true;
    len += static_cast<size_t>(n);
    if (len > (256u << 20)) return true;  // bound a pathological address space
  }
}

bool TextMapsDeletedInode(const char* text, size_t len, uint64_t inode) {
  constexpr std::string_view kMark = " (deleted)\n";
  const char* p = text;
  const char* end = text + len;
  while (p < end) {
    const void* hit = ::memmem(p, static_cast<size_t>(end - p), kMark.data(), kMark.size());
    if (hit == nullptr) return false;
    const char* mark = static_cast<const char*>(hit);
    const char* start = mark;
    while (start > text && start[-1] != '\n') --start;
    if (LineHasInode(std::string_view(start, static_cast<size_t>(mark - start)), inode)) return true;
    p = mark + kMark.size();
  }
  return false;
}

bool MapsFileHasInode(int dir, const char* name, uint64_t inode, std::vector<char>& buf) {
  UniqueFd maps = OpenAt(dir, name, O_RDONLY | O_NOFOLLOW);
  if (!maps) return false;  // kernel threads and vanished processes map nothing
  size_t len = 0;
  if (!ReadAll(maps.Get(), buf, len)) return false;
  // The last line has its line feed too; the search looks for " (deleted)\n".
  return TextMapsDeletedInode(buf.data(), len, inode);
}

}  // namespace

std::expected<bool, std::string> IsMappedAnywhere(uint64_t /*dev*/, uint64_t inode) {
  UniqueFd proc = OpenDirAt(AT_FDCWD, "/proc");
  if (!proc) return std::unexpected("cannot open /proc: " + ErrnoText(errno));
  std::vector<char> dirents;
  std::vector<int> pids;
  if (!ListNumericEntries(proc.Get(), dirents, pids)) {
    return std::unexpected("cannot list /proc: " + ErrnoText(errno));
  }
  std::vector<char> buf;
  char name[32];
  for (int pid : pids) {
    *fmt::format_to(name, "{}/maps", pid) = '\0';
    if (MapsFileHasInode(proc.Get(), name, inode, buf)) return true;
  }
  return false;
}

bool IsMappedBy(int pid, uint64_t /*dev*/, uint64_t inode) {
  std::vector<char> buf;
  const std::string name = fmt::format("/proc/{}/maps", pid);
  return MapsFileHasInode(AT_FDCWD, name.c_str(), inode, buf);
}

}  // namespace ravir
