// Reads the identity of open files and processes that scans report and actions compare.
#include "ravir/engine/file_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "ravir/engine/proc/proc_files.h"
#include "ravir/unique_fd.h"

namespace ravir {

namespace {

bool Unsupported(int err) { return err == ENOTTY || err == EOPNOTSUPP || err == EINVAL; }

}  // namespace

// An O_PATH descriptor (the scan's fallback) takes no ioctl, so it is reopened for reading first:
// the scan and the action must see the same parts, or every action on the file would be refused.
InodeGeneration GenerationOf(int fd) {
  unsigned generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    return {InodeGeneration::Kind::kKnown, generation};
  }
  if (errno != EBADF) {
    return {Unsupported(errno) ? InodeGeneration::Kind::kUnsupported
                               : InodeGeneration::Kind::kUnreadable};
  }
  UniqueFd reopened(::open(fmt::format("/proc/self/fd/{}", fd).c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!reopened) return {InodeGeneration::Kind::kUnreadable};
  if (::ioctl(reopened.Get(), FS_IOC_GETVERSION, &generation) == 0) {
    return {InodeGeneration::Kind::kKnown, generation};
  }
  return {Unsupported(errno) ? InodeGeneration::Kind::kUnsupported
                             : InodeGeneration::Kind::kUnreadable};
}

std::string FormatFileId(const struct statx& sx, std::optional<unsigned> generation) {
  // Hexadecimal keeps the longest id (every part at its largest) within the 64 bytes a request
  // word may take.
  std::string id = fmt::format("{:x}.{:x}:{:x}", sx.stx_dev_major, sx.stx_dev_minor, sx.stx_ino);
  // The birth time alone can repeat: it ticks coarsely, so a file deleted and a new one made
  // within one tick may share inode and birth. ext4 and tmpfs give each new inode a fresh random
  // generation as well.
  bool named = false;
  if (sx.stx_mask & STATX_BTIME) {
    id += fmt::format(":b{:x}.{:x}", sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    named = true;
  }
  if (generation) {
    id += fmt::format(":g{:x}", *generation);
    named = true;
  }
  if (!named) id += ":-";
  return id;
}

std::expected<std::string, std::string> FileIdOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) {
    return std::unexpected("cannot stat: " + ErrnoText(errno));
  }
  const InodeGeneration generation = GenerationOf(fd);
  return FormatFileId(sx, generation.kind == InodeGeneration::Kind::kKnown
                              ? std::optional<unsigned>(generation.value)
                              : std::nullopt);
}

std::expected<uint64_t, std::string> ProcessStartTime(int pid) {
  const auto stat = ReadSmallFile(AT_FDCWD, fmt::format("/proc/{}/stat", pid).c_str(), 4096);
  if (!stat) return std::unexpected(fmt::format("no process with pid {}", pid));
  // The command name may hold blanks and parentheses; the fields after its last ')' are plain.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::unexpected(fmt::format("cannot read /proc/{}/stat", pid));
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Field 3 (state) follows the name; start time is field 22, 19 blanks further on.
  for (int field = 3; field < 22; ++field) {
    const size_t blank = rest.find(' ', 1);
    if (blank == std::string_view::npos) return std::unexpected(fmt::format("cannot read /proc/{}/stat", pid));
    rest.remove_prefix(blank);
  }
  rest.remove_prefix(1);
  uint64_t ticks = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
  if (r.ec != std::errc()) return std::unexpected(fmt::format("cannot read /proc/{}/stat", pid));
  return ticks;
}

std::expected<std::string, std::string> SighupDisposition(int pid) {
  const auto status = ReadSmallFile(AT_FDCWD, fmt::format("/proc/{}/status", pid).c_str(), 65536);
  if (!status) return std::unexpected(fmt::format("no process with pid {}", pid));
  auto mask = [&](std::string_view key) -> uint64_t {
    const size_t at = status->find(key);
    if (at == std::string::npos) return 0;
    std::string_view v = std::string_view(*status).substr(at + key.size());
    while (!v.empty() && (v.front() == '\t' || v.front() == ' ')) v.remove_prefix(1);
    uint64_t bits = 0;
    std::from_chars(v.data(), v.data() + v.size(), bits, 16);
    return bits;
  };
  const uint64_t bit = uint64_t{1} << (SIGHUP - 1);
  if (mask("\nSigIgn:") & bit) return std::string("ignored");
  if (mask("\nSigCgt:") & bit) return std::string("caught");
  return std::string("default");
}

}  // namespace ravir
