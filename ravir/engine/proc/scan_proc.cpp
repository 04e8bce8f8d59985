// The /proc engine of SCAN: walks /proc with directory descriptors, reading each process's fd
// tables through the threads that hold them, and its deleted mappings from maps; only links
// marked deleted are opened, so a scan costs about one readlinkat per open fd.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <functional>

#include <fmt/format.h>

#include "ravir/engine/file_identity.h"
#include "ravir/engine/parallel_jobs.h"
#include "ravir/engine/proc/proc_files.h"
#include "ravir/engine/proc/scan_parts.h"

namespace ravir::scan {
namespace {

// The flags line of /proc/PID/fdinfo/N; nullopt when it cannot be read.
std::optional<unsigned> FlagsFromFdinfo(std::string_view fdinfo) {
  constexpr std::string_view kFlags = "flags:";
  const size_t at = fdinfo.find(kFlags);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = fdinfo.substr(at + kFlags.size());
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  unsigned flags = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), flags, 8);
  if (ec != std::errc()) return std::nullopt;
  return flags;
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

enum class ProcessOutcome { kScanned, kGone, kDenied };

struct FileKey {
  dev_t dev;
  uint64_t ino;
  auto operator<=>(const FileKey&) const = default;
};

// Adds the deleted files one fd table holds; fd_dir is /proc/PID/task/TID/fd.
void ScanFdTable(Walker& w, int pid, int tid, int pid_dir, int fd_dir, std::set<FileKey>& held,
                 std::shared_ptr<const HolderInfo>& holder, const auto& make_holder) {
  w.fds.clear();
  if (!ListNumericEntries(fd_dir, w.dirents, w.fds)) return;
  char link_buf[kLinkBufferSize];
  char name[16];
  UniqueFd pidfd;
  bool pidfd_tried = false;
  for (int fd : w.fds) {
    *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
    const auto link = ReadFdLink(fd_dir, name, link_buf);
    if (!link) continue;
    const auto path = DeletedPathFromLink(*link);
    if (!path) continue;
    if (!pidfd_tried) {
      pidfd_tried = true;
      pidfd = OpenThreadPidfd(pid, tid);
    }
    UniqueFd opened = TakeHeldFile(pidfd.Get(), fd_dir, name, fd);
    if (!opened) continue;
    HiddenFile f;
    if (!FillFromOpenedFile(opened.Get(), *link, w.min_size, w.users, f)) continue;
    char fdinfo_name[48];
    *fmt::format_to(fdinfo_name, "task/{}/fdinfo/{}", tid, fd) = '\0';
    const auto fdinfo = ReadProcRecord(pid_dir, fdinfo_name, 1024);
    const auto flags = fdinfo ? FlagsFromFdinfo(*fdinfo) : std::nullopt;
    if (!flags) continue;  // the fd was closed after the stat
    if (w.found.size() >= kMaxScanEntries) {
      w.too_many = true;
      return;
    }
    if (!holder) holder = make_holder();
    f.pid = pid;
    f.tid = tid;
    f.fd = fd;
    f.mode = ModeFromFlags(*flags);
    f.path = std::string(*path);
    f.holder = holder;
    held.insert(FileKey{f.dev, f.inode});
    w.found.push_back(std::move(f));
  }
}

// Adds the deleted files the process maps but holds by no fd (held), one entry per file.
void ScanMappings(Walker& w, int pid, int tid, std::set<FileKey>& held,
                  std::shared_ptr<const HolderInfo>& holder, const auto& make_holder) {
  char path[64];
  *fmt::format_to(path, "/proc/{}/task/{}/maps", pid, tid) = '\0';
  const auto maps = ReadSmallFile(AT_FDCWD, path, 64u << 20);
  if (!maps) return;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.ends_with(" (deleted)")) continue;
    // "start-end perms offset dev inode   path"
    const size_t slash = line.find('/');
    const size_t blank = line.find(' ');
    if (slash == std::string_view::npos || blank == std::string_view::npos) continue;
    const auto former = DeletedPathFromLink(line.substr(slash));
    if (!former) continue;
    char range[80];
    *fmt::format_to(range, "/proc/{}/map_files/{}", tid, line.substr(0, blank)) = '\0';
    UniqueFd opened = OpenAt(AT_FDCWD, range, O_PATH);
    if (!opened) continue;
    HiddenFile f;
    if (!FillFromOpenedFile(opened.Get(), line.substr(slash), w.min_size, w.users, f)) continue;
    if (!held.insert(FileKey{f.dev, f.inode}).second) continue;  // by an fd, or mapped twice
    if (w.found.size() >= kMaxScanEntries) {
      w.too_many = true;
      return;
    }
    if (!holder) holder = make_holder();
    f.pid = pid;
    f.tid = tid;
    f.fd = -1;
    f.mode = "mem";
    f.path = std::string(*former);
    f.holder = holder;
    w.found.push_back(std::move(f));
  }
}

// Adds the hidden files of one process; pid_dir is /proc/PID, opened by the caller.
ProcessOutcome ScanProcess(Walker& w, int pid, int pid_dir, int& error) {
  const std::vector<int> tids = ThreadsWithOwnFdTables(pid_dir, pid);
  if (tids.empty()) {
    error = ESRCH;
    return ProcessOutcome::kGone;
  }
  const int live = tids.front();
  std::shared_ptr<const HolderInfo> holder;
  auto make_holder = [&] {
    auto info = std::make_shared<HolderInfo>();
    info->comm = ReadProcRecord(pid_dir, "comm", 64).value_or("");
    if (!info->comm.empty() && info->comm.back() == '\n') info->comm.pop_back();
    info->cmdline = ReadCmdline(pid, live);
    info->start_time = ProcessStartTime(pid).value_or(0);
    // Handlers are shared by the threads; an exited leader reports none, so ask a live one.
    info->sighup = SighupDisposition(live).value_or("default");
    return std::shared_ptr<const HolderInfo>(std::move(info));
  };
  std::set<FileKey> held;
  bool any_table = false;
  for (int tid : tids) {
    char name[32];
    *fmt::format_to(name, "task/{}/fd", tid) = '\0';
    UniqueFd fd_dir = OpenDirAt(pid_dir, name);
    if (!fd_dir) {
      error = errno;
      continue;
    }
    any_table = true;
    ScanFdTable(w, pid, tid, pid_dir, fd_dir.Get(), held, holder, make_holder);
    if (w.too_many) return ProcessOutcome::kScanned;
  }
  if (!any_table) {
    return error == EACCES || error == EPERM ? ProcessOutcome::kDenied : ProcessOutcome::kGone;
  }
  ScanMappings(w, pid, live, held, holder, make_holder);
  return ProcessOutcome::kScanned;
}

void ScanSome(Walker& w, int proc_dir, const int* pids, size_t count) {
  for (size_t i = 0; i < count && !w.too_many; ++i) {
    if (pids[i] == ::getpid()) continue;  // ravir itself: the files its streams pin
    char name[16];
    *std::to_chars(name, name + sizeof name - 1, pids[i]).ptr = '\0';
    UniqueFd pid_dir = OpenDirAt(proc_dir, name);
    if (!pid_dir) continue;  // exited since the listing
    int error = 0;
    ScanProcess(w, pids[i], pid_dir.Get(), error);
  }
}

std::expected<ScanResult, std::string> Collect(std::vector<Walker>& walkers) {
  std::vector<std::vector<HiddenFile>> parts;
  for (auto& w : walkers) {
    if (w.too_many) {
      return std::unexpected(fmt::format(
          "more than {} hidden files; narrow the scan with a minimum size or a pid",
          kMaxScanEntries));
    }
    parts.push_back(std::move(w.found));
  }
  return Finish(parts);
}

}  // namespace

std::expected<ScanResult, std::string> ScanWithProc(int64_t min_size, int pid, int threads) {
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
    return Collect(walkers);
  }

  std::vector<char> dirents;
  std::vector<int> pids;
  if (!ListNumericEntries(proc.Get(), dirents, pids)) {
    return std::unexpected("cannot list /proc: " + ErrnoText(errno));
  }
  // Splitting pays only when there is enough to share; a thread costs about 50 µs.
  const size_t parts = pids.size() >= 64 ? static_cast<size_t>(std::max(threads, 1)) : 1;
  std::vector<Walker> walkers(parts);
  std::vector<std::function<void()>> jobs;
  const size_t per = (pids.size() + parts - 1) / parts;
  for (size_t i = 0; i < parts; ++i) {
    walkers[i].min_size = min_size;
    const size_t begin = std::min(pids.size(), i * per);
    const size_t count = std::min(pids.size() - begin, per);
    jobs.push_back([&, i, begin, count] { ScanSome(walkers[i], proc.Get(), pids.data() + begin, count); });
  }
  RunJobs(jobs);
  return Collect(walkers);
}

}  // namespace ravir::scan
