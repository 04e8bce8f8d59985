// SCAN's engine-independent half: which engine walks, the entries' common fields, the order, the
// total and the reply lines.
#include "ravir/engine/proc/scan.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unordered_set>

#include <fmt/format.h>

#include "ravir/engine/file_identity.h"
#include "ravir/engine/hidden_file_rule.h"
#include "ravir/engine/proc/proc_files.h"
#include "ravir/engine/proc/scan_parts.h"
#include "ravir/json_writer.h"

namespace ravir {
namespace scan {

// Each uid is looked up once per UserNames; a failed lookup is cached too and is not retried.
const std::string& UserNames::Get(uid_t uid) {
  auto it = names_.find(uid);
  if (it != names_.end()) return it->second;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string name = std::to_string(uid);
  while (true) {
    const int err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // The buffer doubles from 16 KiB while getpwuid_r reports ERANGE, up to 1 MiB; past that the
    // loop gives up with the numeric name.
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // With no entry or any error, the decimal uid stays as the name, e.g. uid 1234 gives "1234".
    if (err == 0 && found != nullptr) name = found->pw_name;
    break;
  }
  // The returned reference stays valid while names_ grows, because unordered_map never moves its
  // elements on rehash.
  return names_.emplace(uid, std::move(name)).first->second;
}

std::string ModeFromFlags(unsigned flags) {
  std::string mode;
  // The access bits come from fdinfo's octal flags; O_RDWR and any other access value fall to
  // "rw", e.g. 02002 (O_RDWR|O_APPEND) gives "rwa".
  switch (flags & O_ACCMODE) {
    case O_RDONLY: mode = "r"; break;
    case O_WRONLY: mode = "w"; break;
    default: mode = "rw"; break;
  }
  if (flags & O_APPEND) mode += "a";
  return mode;
}

std::optional<std::string_view> DeletedPath(std::string_view text) {
  return DeletedPathFromLink(text);
}

bool FillFromStatx(const struct statx& sx, std::optional<unsigned> generation,
                   std::string_view link, int64_t min_size, UserNames& users, HiddenFile& f) {
  // Only mode, link count and device are copied into this stat for IsHiddenFile; its other fields
  // stay zero.
  struct stat st {};
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  const auto size = static_cast<int64_t>(sx.stx_size);
  // The size test comes first, so a file below min_size is rejected without applying the
  // hidden-file rule.
  if (size < min_size || !IsHiddenFile(link, st)) return false;
  f.size = size;
  f.uid = sx.stx_uid;
  f.user = users.Get(sx.stx_uid);
  f.inode = sx.stx_ino;
  f.dev_major = sx.stx_dev_major;
  f.dev_minor = sx.stx_dev_minor;
  f.mtime = sx.stx_mtime.tv_sec;
  // stx_blocks counts 512-byte units whatever the filesystem block size, e.g. 8 blocks are 4096
  // bytes.
  f.allocated = static_cast<int64_t>(sx.stx_blocks) * 512;
  f.dev = st.st_dev;
  f.file_id = FormatFileId(sx, generation);
  return true;
}

bool FillFromOpenedFile(int opened, std::string_view link, int64_t min_size, UserNames& users,
                        HiddenFile& f) {
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH stats the descriptor itself, which also works for an O_PATH
  // descriptor.
  if (::statx(opened, "", AT_EMPTY_PATH, kFileStatxMask, &sx) != 0) return false;
  const InodeGeneration generation = GenerationOf(opened);
  return FillFromStatx(sx,
                       generation.kind == InodeGeneration::Kind::kKnown
                           ? std::optional<unsigned>(generation.value)
                           : std::nullopt,
                       link, min_size, users, f);
}


// Allocated bytes of the distinct files (device and inode) among files at least min_size long.
int64_t DistinctAllocated(const std::vector<HiddenFile>& files, int64_t min_size) {
  struct Key {
    dev_t dev;
    uint64_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.ino * 31 + k.dev); }
  };
  std::unordered_set<Key, KeyHash> seen;
  int64_t total = 0;
  for (const auto& f : files) {
    // A file held by several fds or processes counts once, by its device and inode.
    if (f.size >= min_size && seen.insert(Key{f.dev, f.inode}).second) total += f.allocated;
  }
  return total;
}

namespace {

// The space a file takes on disk first: a sparse file that is long but takes nothing must not
// top a log that fills the disk.
bool ListedBefore(const HiddenFile& a, const HiddenFile& b) {
  if (a.allocated != b.allocated) return a.allocated > b.allocated;
  if (a.size != b.size) return a.size > b.size;
  // The pid, fd and tid tie-breaks give one fixed order, however the walk was split between
  // threads.
  if (a.pid != b.pid) return a.pid < b.pid;
  if (a.fd != b.fd) return a.fd < b.fd;
  return a.tid < b.tid;
}

}  // namespace

std::expected<ScanResult, std::string> Finish(std::vector<std::vector<HiddenFile>>& parts) {
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  // The count is checked before anything is moved, so on failure parts are left untouched.
  if (total > kMaxScanEntries) {
    return std::unexpected(fmt::format(
        "more than {} hidden files; narrow the scan with a minimum size or a pid",
        kMaxScanEntries));
  }
  ScanResult result;
  result.files.reserve(total);
  for (auto& part : parts) {
    std::move(part.begin(), part.end(), std::back_inserter(result.files));
  }
  std::sort(result.files.begin(), result.files.end(), ListedBefore);
  // The total covers every listed file, because the default minimum is INT64_MIN.
  result.total_bytes = DistinctAllocated(result.files);
  return result;
}

}  // namespace scan

// threads is used only by the /proc engine.
std::expected<ScanResult, std::string> ScanHiddenFilesWith(EngineKind engine, int64_t min_size,
                                                           int pid, int threads) {
  if (engine == EngineKind::kBpf) return scan::ScanWithBpf(min_size, pid);
  return scan::ScanWithProc(min_size, pid, threads);
}

std::expected<ScanResult, std::string> ScanHiddenFiles(int64_t min_size, int pid) {
  return ScanHiddenFilesWith(ActiveEngine(), min_size, pid);
}

// copy_if keeps the sorted order; the total is recomputed so a file that stays listed twice still
// counts once.
ScanResult SelectBySize(const ScanResult& all, int64_t min_size) {
  ScanResult out;
  std::copy_if(all.files.begin(), all.files.end(), std::back_inserter(out.files),
               [&](const HiddenFile& f) { return f.size >= min_size; });
  out.total_bytes = scan::DistinctAllocated(out.files);
  return out;
}

namespace {

void AppendEntry(std::string& out, const HiddenFile& f) {
  // Entries without a holder print empty comm, cmdline and sighup and a start_time of 0.
  static const HolderInfo kNoHolder;
  const HolderInfo& holder = f.holder ? *f.holder : kNoHolder;
  JsonLine(out)
      .Str("type", "entry")
      .Bool("ok", true)
      .Int("pid", f.pid)
      .Int("fd", f.fd)
      .Str("mode", f.mode)
      .Int("size", f.size)
      .Int("uid", f.uid)
      .Str("user", f.user)
      .Str("comm", holder.comm)
      .Str("cmdline", holder.cmdline)
      .Str("path", f.path)
      .Uint("inode", f.inode)
      .Int("dev_major", f.dev_major)
      .Int("dev_minor", f.dev_minor)
      .Int("mtime", f.mtime)
      .Str("file_id", f.file_id)
      .Uint("start_time", holder.start_time)
      .Str("sighup", holder.sighup)
      .Int("allocated", f.allocated)
      .End();
}

void AppendEnd(std::string& out, int64_t total_bytes) {
  JsonLine(out).Str("type", "end").Bool("ok", true).Int("total_bytes", total_bytes).End();
}

}  // namespace

std::string FormatScanReply(const ScanResult& result) {
  std::string out;
  // About 320 bytes per entry line is only a first reservation; the string still grows past it.
  out.reserve(result.files.size() * 320 + 64);
  for (const auto& f : result.files) AppendEntry(out, f);
  AppendEnd(out, result.total_bytes);
  return out;
}

ScanReplyWriter::ScanReplyWriter(std::shared_ptr<const ScanResult> result, int64_t min_size)
    : result_(std::move(result)), min_size_(min_size) {
  // The total is computed once, for the files at least min_size long, and used in the end line.
  total_bytes_ = scan::DistinctAllocated(result_->files, min_size_);
}

bool ScanReplyWriter::Append(std::string& out, size_t budget) {
  if (ended_) return false;
  const auto& files = result_->files;
  const size_t start = out.size();
  // The out.size() == start test lets a call append at least one line even when out already meets
  // the budget; entries below min_size append nothing, so they do not use up the call.
  while (next_ < files.size() && (out.size() < budget || out.size() == start)) {
    const HiddenFile& f = files[next_++];
    if (f.size >= min_size_) AppendEntry(out, f);
  }
  // The end line follows in the same call only while there is room or nothing was written;
  // otherwise the next call appends it.
  if (next_ == files.size() && (out.size() < budget || out.size() == start)) {
    AppendEnd(out, total_bytes_);
    ended_ = true;
  }
  return true;
}

}  // namespace ravir
