// The BPF engine of SCAN: the kernel's iterators find the deleted files (filtered in the kernel);
// only those are opened here, for the exact numbers a stat gives, the file's identity and, where
// d_path did not fit, the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "ravir/engine/bpf/scan_iterators.h"
#include "ravir/engine/cmdline_memory.h"
#include "ravir/engine/file_identity.h"
#include "ravir/engine/parallel_jobs.h"
#include "ravir/engine/proc/proc_files.h"
#include "ravir/engine/proc/scan_parts.h"

namespace ravir::scan {
namespace {

// The kernel's dev_t encoding (major << 20 | minor) in user space's.
dev_t FromKernelDev(uint32_t kernel_dev) { return makedev(kernel_dev >> 20, kernel_dev & 0xFFFFF); }

uint64_t ClockTicks(uint64_t boot_ns) {
  static const uint64_t ns_per_tick = [] {
    const long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? 1'000'000'000ull / static_cast<uint64_t>(hz) : 10'000'000ull;
  }();
  return boot_ns / ns_per_tick;
}

const char* SighupName(uint32_t value) {
  switch (value) {
    case RAVIR_SIGHUP_IGNORED: return "ignored";
    case RAVIR_SIGHUP_CAUGHT: return "caught";
    default: return "default";
  }
}

struct FileKey {
  uint32_t tgid;
  dev_t dev;
  uint64_t ino;
  auto operator<=>(const FileKey&) const = default;
};

class Assembler {
 public:
  explicit Assembler(int64_t min_size) : min_size_(min_size) {}

  // One statx through the thread's fd directory: the exact numbers (i_blocks lags st_blocks under
  // delayed allocation) without taking the file into the daemon and closing it again.
  // thread_records: how many descriptors of this thread are to be added.
  void AddDescriptor(const ravir_scan_record& r, uint32_t thread_records) {
    Thread(r.tgid, r.tid, thread_records);
    char rel[24], name_buf[80];
    *fmt::format_to(rel, "fd/{}", r.fd) = '\0';
    const auto [dir, name] = Below(rel, name_buf);
    if (dir == kNoDir) return;
    struct statx sx {};
    if (::statx(dir, name, 0, kFileStatxMask, &sx) != 0) return;
    if (sx.stx_ino != r.ino) return;  // the fd was given another file since the iterator saw it
    std::string path;
    if (r.path_len > 0 && static_cast<size_t>(r.path_len) <= sizeof r.path) {
      path.assign(r.path, ::strnlen(r.path, sizeof r.path));
    } else {
      char link[kLinkBufferSize];
      const auto text = ReadFdLink(dir, name, link);
      if (!text) return;
      path.assign(*text);
    }
    HiddenFile f;
    const auto generation = Generation(r, makedev(sx.stx_dev_major, sx.stx_dev_minor), dir, name);
    if (!FillFromStatx(sx, generation, path, min_size_, users_, f)) return;
    const auto former = DeletedPathFromLink(path);
    f.path = former ? std::string(*former) : path;
    f.pid = static_cast<int>(r.tgid);
    f.tid = static_cast<int>(r.tid);
    f.fd = r.fd;
    f.mode = ModeFromFlags(r.f_flags);
    f.holder = Holder(r);
    held_.insert(FileKey{r.tgid, FromKernelDev(r.s_dev), r.ino});
    found_.push_back(std::move(f));
  }

  void AddMapping(const ravir_scan_record& r) {
    if (!held_.insert(FileKey{r.tgid, FromKernelDev(r.s_dev), r.ino}).second) return;
    char link_path[96];
    *fmt::format_to(link_path, "/proc/{}/map_files/{:x}-{:x}", r.tid, r.vm_start, r.vm_end) = '\0';
    UniqueFd opened = OpenAt(AT_FDCWD, link_path, O_PATH);
    if (!opened) return;
    char link[kLinkBufferSize];
    const ssize_t n = ::readlink(link_path, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) == sizeof link) return;
    const std::string_view text(link, static_cast<size_t>(n));
    HiddenFile f;
    if (!FillFromOpenedFile(opened.Get(), text, min_size_, users_, f)) return;
    const auto former = DeletedPathFromLink(text);
    f.path = std::string(former ? *former : text);
    f.pid = static_cast<int>(r.tgid);
    f.tid = static_cast<int>(r.tid);
    f.fd = -1;
    f.mode = "mem";
    f.holder = Holder(r);
    found_.push_back(std::move(f));
  }

  std::vector<HiddenFile>& Found() { return found_; }

 private:
  // The thread whose records follow; its /proc directory is opened when first needed.
  void Thread(uint32_t tgid, uint32_t tid, uint32_t records) {
    if (tgid == tgid_ && tid == tid_) return;
    tgid_ = tgid;
    tid_ = tid;
    task_dir_.Reset();
    task_dir_tried_ = false;
    // Opening and closing the directory costs about what three lookups of the process by a
    // whole path do: worth it only for a thread with several files.
    open_dir_ = records >= 3;
  }

  static constexpr int kNoDir = -2;

  // Where rel (below the thread's /proc directory) is reached from: the open directory, or a
  // whole path written into buf. kNoDir when the directory cannot be opened.
  std::pair<int, const char*> Below(const char* rel, char (&buf)[80]) {
    if (open_dir_) return {TaskDir() < 0 ? kNoDir : TaskDir(), rel};
    if (tgid_ == tid_) {
      *fmt::format_to_n(buf, sizeof buf - 1, "/proc/{}/{}", tgid_, rel).out = '\0';
    } else {
      *fmt::format_to_n(buf, sizeof buf - 1, "/proc/{}/task/{}/{}", tgid_, tid_, rel).out = '\0';
    }
    return {AT_FDCWD, buf};
  }

  // The generation FileIdOf would find for this file. The ioctl that reads it needs the file
  // open in the daemon; where a filesystem's ioctl answers with the very i_generation the
  // iterator read (ext4, tmpfs, xfs, btrfs), one file of the device proves it and the others are
  // taken from their records. A device whose filesystem keeps none shows none.
  std::optional<unsigned> Generation(const ravir_scan_record& r, dev_t dev, int dir, const char* name) {
    auto& source = generation_source_[dev];
    if (source == GenerationSource::kFromRecord) return r.generation;
    if (source == GenerationSource::kNone) return std::nullopt;
    UniqueFd opened = OpenAt(dir, name, O_PATH);
    if (!opened) return std::nullopt;
    const InodeGeneration asked = GenerationOf(opened.Get());
    switch (asked.kind) {
      case InodeGeneration::Kind::kUnsupported:
        source = GenerationSource::kNone;
        return std::nullopt;
      case InodeGeneration::Kind::kUnreadable:
        return std::nullopt;
      case InodeGeneration::Kind::kKnown:
        // A zero proves nothing: a filesystem may answer 0 for every file.
        if (asked.value == r.generation && asked.value != 0) source = GenerationSource::kFromRecord;
        return asked.value;
    }
    return std::nullopt;
  }

  // /proc/TGID/task/TID, or the shorter /proc/TGID for a leader (the same fd table and
  // arguments): every file of the thread is then one lookup below it.
  int TaskDir() {
    if (!task_dir_tried_) {
      task_dir_tried_ = true;
      char path[64];
      if (tgid_ == tid_) {
        *fmt::format_to(path, "/proc/{}", tgid_) = '\0';
      } else {
        *fmt::format_to(path, "/proc/{}/task/{}", tgid_, tid_) = '\0';
      }
      task_dir_ = OpenDirAt(AT_FDCWD, path);
    }
    return task_dir_.Get();
  }

  std::shared_ptr<const HolderInfo> Holder(const ravir_scan_record& r) {
    auto& slot = holders_[r.tgid];
    if (!slot) {
      auto info = std::make_shared<HolderInfo>();
      info->comm.assign(r.comm, ::strnlen(r.comm, sizeof r.comm));
      auto from_memory = ReadCmdlineFromMemory(
          static_cast<int>(r.tid), CmdlineBounds{r.arg_start, r.arg_end, r.env_start, r.env_end});
      // /proc is the rare way now: a process gone, or memory not ours to read.
      info->cmdline = from_memory ? std::move(*from_memory)
                                  : ReadCmdline(static_cast<int>(r.tgid), static_cast<int>(r.tid));
      info->start_time = ClockTicks(r.start_boottime);
      info->sighup = SighupName(r.sighup);
      slot = std::move(info);
    }
    return slot;
  }

  int64_t min_size_;
  UserNames users_;
  std::vector<HiddenFile> found_;
  std::set<FileKey> held_;  // files each process holds by an fd, or already listed as mapped
  std::unordered_map<uint32_t, std::shared_ptr<const HolderInfo>> holders_;
  enum class GenerationSource { kAsk, kFromRecord, kNone };
  std::unordered_map<dev_t, GenerationSource> generation_source_;
  uint32_t tgid_ = 0, tid_ = 0;
  UniqueFd task_dir_;
  bool task_dir_tried_ = false;
  bool open_dir_ = false;
};

// Shares a scan's work between the thread walking the descriptors and the one walking the
// mappings, while the kernel still walks: records are grouped by thread as they come and queued
// for the part their process belongs to, and whichever thread is free works a part's queue. One
// thread at a time works a part, so each process meets one Assembler, which reads its command
// line once and knows the files it holds by an fd when its mappings come.
class Pipeline {
 public:
  static constexpr size_t kParts = 2;

  explicit Pipeline(int64_t min_size) {
    for (size_t i = 0; i < kParts; ++i) assemblers_.emplace_back(min_size);
  }

  // The descriptors as the walk hands them over (on its thread only). A thread's records come
  // together but may straddle two chunks: the last group waits for the next chunk.
  void Feed(std::span<const ravir_scan_record> records) {
    for (const auto& r : records) {
      if (r.tgid == self_) continue;  // ravir itself: the files its streams pin
      // A process whose leader has exited is visited through every live thread, each showing
      // the same table: the first thread seen speaks for the table.
      const auto [it, first] = table_thread_.emplace(std::make_pair(r.tgid, r.table), r.tid);
      if (!first && it->second != r.tid) continue;
      if (++fed_ > kMaxScanEntries) continue;
      if (!group_.empty() && (group_.back().tgid != r.tgid || group_.back().tid != r.tid)) Queue();
      group_.push_back(r);
    }
  }

  // The descriptor walk is over (whether or not it went well).
  void FeedEnd() {
    Queue();
    std::lock_guard lock(mu_);
    fed_all_ = true;
    ready_.notify_all();
  }

  // Works queued groups until every descriptor has been fed and taken.
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      size_t part = kParts;
      for (size_t i = 0; i < kParts; ++i) {
        if (!busy_[i] && !queues_[i].empty()) part = i;
      }
      if (part < kParts) {
        busy_[part] = true;
        std::vector<std::vector<ravir_scan_record>> groups;
        groups.swap(queues_[part]);
        lock.unlock();
        for (const auto& group : groups) {
          for (const auto& r : group) assemblers_[part].AddDescriptor(r, static_cast<uint32_t>(group.size()));
        }
        lock.lock();
        busy_[part] = false;
        ready_.notify_all();
        continue;
      }
      if (fed_all_ && std::all_of(queues_.begin(), queues_.end(), [](const auto& q) { return q.empty(); })) return;
      ready_.wait(lock);
    }
  }

  // After all descriptors: a file the process also holds by an fd is listed once, by the fd.
  void AddMappings(const std::vector<ravir_scan_record>& mappings) {
    for (const auto& r : mappings) {
      if (r.tgid != self_) assemblers_[r.tgid % kParts].AddMapping(r);
    }
  }

  bool TooMany() const { return fed_ > kMaxScanEntries; }

  std::vector<std::vector<HiddenFile>> Found() {
    std::vector<std::vector<HiddenFile>> found;
    for (auto& assembler : assemblers_) found.push_back(std::move(assembler.Found()));
    return found;
  }

 private:
  void Queue() {
    if (group_.empty()) return;
    const size_t part = group_.front().tgid % kParts;
    std::lock_guard lock(mu_);
    queues_[part].push_back(std::move(group_));
    group_.clear();
    ready_.notify_all();
  }

  const uint32_t self_ = static_cast<uint32_t>(::getpid());
  std::vector<Assembler> assemblers_;
  // The feeding thread's own.
  std::map<std::pair<uint32_t, uint64_t>, uint32_t> table_thread_;
  std::vector<ravir_scan_record> group_;
  size_t fed_ = 0;
  // Shared.
  std::mutex mu_;
  std::condition_variable ready_;
  std::array<std::vector<std::vector<ravir_scan_record>>, kParts> queues_;
  std::array<bool, kParts> busy_{};
  bool fed_all_ = false;
};

}  // namespace

std::expected<ScanResult, std::string> ScanWithBpf(int64_t min_size, int pid) {
  auto iterators = bpf::LoadedScanIterators();
  if (!iterators) return std::unexpected("BPF unavailable: " + iterators.error());
  if (pid != 0) {
    // The task iterator walks nothing for a pid that names no process, without an error.
    char path[32];
    *fmt::format_to(path, "/proc/{}", pid) = '\0';
    if (!OpenDirAt(AT_FDCWD, path)) return std::unexpected(fmt::format("no process with pid {}", pid));
  }
  auto scan = (*iterators)->StartScan(min_size);
  if (!scan) return std::unexpected(scan.error());

  // The descriptors' walk feeds the pipeline as it goes; the mappings' walk (shorter) runs beside
  // it on the second core, whose thread then helps with the descriptors. Opening and stat'ing the
  // files found is the bulk of the work.
  Pipeline pipeline(min_size);
  std::vector<ravir_scan_record> mappings;
  std::expected<void, std::string> descriptors_walked, mappings_walked;
  const std::vector<std::function<void()>> jobs{
      [&] {
        descriptors_walked = (*iterators)->Walk(
            bpf::ScanWalk::kDescriptors, pid,
            [&](std::span<const ravir_scan_record> records) { pipeline.Feed(records); });
        pipeline.FeedEnd();
        pipeline.Work();
      },
      [&] {
        mappings_walked = (*iterators)->Walk(
            bpf::ScanWalk::kMappings, pid, [&](std::span<const ravir_scan_record> records) {
              if (mappings.size() <= kMaxScanEntries) mappings.insert(mappings.end(), records.begin(), records.end());
            });
        pipeline.Work();
      }};
  RunJobs(jobs);
  if (!descriptors_walked) return std::unexpected(descriptors_walked.error());
  if (!mappings_walked) return std::unexpected(mappings_walked.error());
  if (pipeline.TooMany() || mappings.size() > kMaxScanEntries) {
    return std::unexpected(fmt::format(
        "more than {} hidden files; narrow the scan with a minimum size or a pid",
        kMaxScanEntries));
  }
  pipeline.AddMappings(mappings);
  auto found = pipeline.Found();
  return Finish(found);
}

}  // namespace ravir::scan
