// Walks /proc with directory descriptors: only fd links marked deleted are stat'ed, so a scan
// costs about one readlinkat per open fd plus a little per hidden file.
#include "ravir/engine/proc/scan.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ravir/json_writer.h"
#include "ravir/engine/proc/proc_files.h"

namespace ravir {
namespace {

// The user database can be slow (NSS); one scan looks each owner up once.
class UserNames {
 public:
  const std::string& Get(uid_t uid) {
    auto it = names_.find(uid);
    if (it != names_.end()) return it->second;
    return names_.emplace(uid, Lookup(uid)).first->second;
  }

 private:
  static std::string Lookup(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    while (true) {
      const int err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
      if (err == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (err == 0 && found != nullptr) return found->pw_name;
      return std::to_string(uid);
    }
  }
  std::unordered_map<uid_t, std::string> names_;
};

// "r", "w" or "rw" from the flags line of /proc/PID/fdinfo/N, plus "a" for O_APPEND.
std::string ModeFromFdinfo(std::string_view fdinfo) {
  constexpr std::string_view kFlags = "flags:";
  const size_t at = fdinfo.find(kFlags);
  if (at == std::string_view::npos) return "?";
  std::string_view rest = fdinfo.substr(at + kFlags.size());
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  unsigned flags = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), flags, 8);
  if (ec != std::errc()) return "?";
  std::string mode;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: mode = "r"; break;
    case O_WRONLY: mode = "w"; break;
    default: mode = "rw"; break;
  }
  if (flags & O_APPEND) mode += "a";
  return mode;
}

std::string CmdlineText(std::string raw) {
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

// What one scanning thread carries from process to process.
struct Walker {
  int64_t min_size;
  std::vector<char> dirents;
  std::vector<int> fds;
  UserNames users;
  std::vector<HiddenFile> found;
  bool too_many = false;
};

bool IsHiddenStat(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 0; }

enum class ProcessOutcome { kScanned, kGone, kDenied };

// Adds the hidden files of one process; pid_dir is /proc/PID, opened by the caller.
ProcessOutcome ScanProcess(Walker& w, int pid, int pid_dir, int& error) {
  UniqueFd fd_dir = OpenDirAt(pid_dir, "fd");
  if (!fd_dir) {
    error = errno;
    return errno == EACCES || errno == EPERM ? ProcessOutcome::kDenied : ProcessOutcome::kGone;
  }
  w.fds.clear();
  if (!ListNumericEntries(fd_dir.Get(), w.dirents, w.fds)) {
    error = errno;
    return errno == EACCES || errno == EPERM ? ProcessOutcome::kDenied : ProcessOutcome::kGone;
  }
  std::optional<std::string> comm, cmdline;
  char link_buf[kLinkBufferSize];
  char name[16];
  for (int fd : w.fds) {
    *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
    const auto link = ReadFdLink(fd_dir.Get(), name, link_buf);
    if (!link) continue;
    const auto path = DeletedPathFromLink(*link);
    if (!path) continue;
    struct stat st {};
    if (::fstatat(fd_dir.Get(), name, &st, 0) != 0 || !IsHiddenStat(st)) continue;
    if (st.st_size < w.min_size) continue;
    if (w.found.size() >= kMaxScanEntries) {
      w.too_many = true;
      return ProcessOutcome::kScanned;
    }
    char fdinfo_name[32];
    *fmt::format_to(fdinfo_name, "fdinfo/{}", fd) = '\0';
    const auto fdinfo = ReadProcRecord(pid_dir, fdinfo_name, 1024);
    if (!fdinfo) continue;  // the fd was closed after the stat
    if (!comm) {
      comm = ReadProcRecord(pid_dir, "comm", 64).value_or("");
      if (!comm->empty() && comm->back() == '\n') comm->pop_back();
      cmdline = CmdlineText(ReadSmallFile(pid_dir, "cmdline").value_or(""));
    }
    HiddenFile& f = w.found.emplace_back();
    f.pid = pid;
    f.fd = fd;
    f.mode = ModeFromFdinfo(*fdinfo);
    f.size = st.st_size;
    f.uid = st.st_uid;
    f.user = w.users.Get(st.st_uid);
    f.comm = *comm;
    f.cmdline = *cmdline;
    f.path = std::string(*path);
    f.inode = st.st_ino;
    f.dev_major = major(st.st_dev);
    f.dev_minor = minor(st.st_dev);
    f.mtime = st.st_mtim.tv_sec;
    f.allocated = static_cast<int64_t>(st.st_blocks) * 512;
    f.dev = st.st_dev;
  }
  return ProcessOutcome::kScanned;
}

void ScanSome(Walker& w, int proc_dir, const int* pids, size_t count) {
  for (size_t i = 0; i < count && !w.too_many; ++i) {
    char name[16];
    *std::to_chars(name, name + sizeof name - 1, pids[i]).ptr = '\0';
    UniqueFd pid_dir = OpenDirAt(proc_dir, name);
    if (!pid_dir) continue;  // exited since the listing
    int error = 0;
    ScanProcess(w, pids[i], pid_dir.Get(), error);
  }
}

// Allocated bytes of the distinct files (device and inode) among files.
int64_t DistinctAllocated(const std::vector<HiddenFile>& files) {
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.ino * 31 + k.dev); }
  };
  std::unordered_set<Key, KeyHash> seen;
  int64_t total = 0;
  for (const auto& f : files) {
    if (seen.insert(Key{f.dev, f.inode}).second) total += f.allocated;
  }
  return total;
}

std::expected<ScanResult, std::string> Finish(std::vector<Walker>& walkers) {
  ScanResult result;
  size_t total = 0;
  for (auto& w : walkers) {
    if (w.too_many) total = kMaxScanEntries + 1;
    total += w.found.size();
  }
  if (total > kMaxScanEntries) {
    return std::unexpected(fmt::format(
        "more than {} hidden files; narrow the scan with a minimum size or a pid",
        kMaxScanEntries));
  }
  result.files.reserve(total);
  for (auto& w : walkers) {
    std::move(w.found.begin(), w.found.end(), std::back_inserter(result.files));
  }
  std::sort(result.files.begin(), result.files.end(), [](const HiddenFile& a, const HiddenFile& b) {
    if (a.size != b.size) return a.size > b.size;
    if (a.pid != b.pid) return a.pid < b.pid;
    return a.fd < b.fd;
  });
  result.total_bytes = DistinctAllocated(result.files);
  return result;
}

}  // namespace

std::expected<ScanResult, std::string> ScanHiddenFiles(int64_t min_size, int pid, int threads) {
  UniqueFd proc = OpenDirAt(AT_FDCWD, "/proc");
  if (!proc) return std::unexpected("cannot open /proc: " + ErrnoText(errno));

  if (pid != 0) {
    std::vector<Walker> walkers(1);
    walkers[0].min_size = min_size;
    const std::string name = std::to_string(pid);
    UniqueFd pid_dir = OpenDirAt(proc.Get(), name.c_str());
    if (!pid_dir) return std::unexpected(fmt::format("no process with pid {}", pid));
    int error = 0;
    switch (ScanProcess(walkers[0], pid, pid_dir.Get(), error)) {
      case ProcessOutcome::kScanned: break;
      case ProcessOutcome::kGone: return std::unexpected(fmt::format("no process with pid {}", pid));
      case ProcessOutcome::kDenied:
        return std::unexpected(
            fmt::format("cannot read /proc/{}/fd: {}", pid, ErrnoText(error)));
    }
    return Finish(walkers);
  }

  std::vector<char> dirents;
  std::vector<int> pids;
  if (!ListNumericEntries(proc.Get(), dirents, pids)) {
    return std::unexpected("cannot list /proc: " + ErrnoText(errno));
  }
  // Splitting pays only when there is enough to share; a thread costs about 50 µs.
  const size_t parts = pids.size() >= 64 ? static_cast<size_t>(std::max(threads, 1)) : 1;
  std::vector<Walker> walkers(parts);
  std::vector<std::thread> helpers;
  const size_t per = (pids.size() + parts - 1) / parts;
  for (size_t i = 0; i < parts; ++i) {
    walkers[i].min_size = min_size;
    const size_t begin = std::min(pids.size(), i * per);
    const size_t count = std::min(pids.size() - begin, per);
    if (i + 1 == parts) {
      ScanSome(walkers[i], proc.Get(), pids.data() + begin, count);
    } else {
      helpers.emplace_back([&, i, begin, count] {
        ScanSome(walkers[i], proc.Get(), pids.data() + begin, count);
      });
    }
  }
  for (auto& t : helpers) t.join();
  return Finish(walkers);
}

ScanResult SelectBySize(const ScanResult& all, int64_t min_size) {
  ScanResult out;
  // Sorted by size, descending: the wanted files are a prefix.
  const auto end = std::find_if(all.files.begin(), all.files.end(),
                                [&](const HiddenFile& f) { return f.size < min_size; });
  out.files.assign(all.files.begin(), end);
  out.total_bytes = DistinctAllocated(out.files);
  return out;
}

std::string FormatScanReply(const ScanResult& result) {
  std::string out;
  out.reserve(result.files.size() * 256 + 64);
  for (const auto& f : result.files) {
    JsonLine(out)
        .Str("type", "entry")
        .Bool("ok", true)
        .Int("pid", f.pid)
        .Int("fd", f.fd)
        .Str("mode", f.mode)
        .Int("size", f.size)
        .Int("uid", f.uid)
        .Str("user", f.user)
        .Str("comm", f.comm)
        .Str("cmdline", f.cmdline)
        .Str("path", f.path)
        .Uint("inode", f.inode)
        .Int("dev_major", f.dev_major)
        .Int("dev_minor", f.dev_minor)
        .Int("mtime", f.mtime)
        .End();
  }
  JsonLine(out).Str("type", "end").Bool("ok", true).Int("total_bytes", result.total_bytes).End();
  return out;
}

std::expected<bool, std::string> HoldsHiddenFile(int pid) {
  const std::string fd_path = fmt::format("/proc/{}/fd", pid);
  UniqueFd fd_dir = OpenDirAt(AT_FDCWD, fd_path.c_str());
  if (!fd_dir) {
    if (errno == ENOENT || errno == ESRCH) {
      return std::unexpected(fmt::format("no process with pid {}", pid));
    }
    return std::unexpected(fmt::format("cannot open {}: {}", fd_path, ErrnoText(errno)));
  }
  std::vector<char> dirents;
  std::vector<int> fds;
  if (!ListNumericEntries(fd_dir.Get(), dirents, fds)) {
    return std::unexpected(fmt::format("cannot read {}: {}", fd_path, ErrnoText(errno)));
  }
  char link_buf[kLinkBufferSize];
  for (int fd : fds) {
    const std::string name = std::to_string(fd);
    const auto link = ReadFdLink(fd_dir.Get(), name.c_str(), link_buf);
    if (!link || !DeletedPathFromLink(*link)) continue;
    struct stat st {};
    if (::fstatat(fd_dir.Get(), name.c_str(), &st, 0) == 0 && IsHiddenStat(st)) return true;
  }
  return false;
}

}  // namespace ravir
