// The pieces both scan engines share: turning a found file into an entry, holders, ordering.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ravir/engine/proc/scan.h"

namespace ravir::scan {

// The user database can be slow (NSS); one scan looks each owner up once.
class UserNames {
 public:
  const std::string& Get(uid_t uid);

 private:
  std::unordered_map<uid_t, std::string> names_;
};

// "r", "w" or "rw" from an open file's flags, plus "a" for O_APPEND.
std::string ModeFromFlags(unsigned flags);

// The former path from a link text or d_path: without " (deleted)"; nullopt when the text names
// no deleted file on a filesystem (memfd, anon_inode:, socket:, a linked file).
std::optional<std::string_view> DeletedPath(std::string_view text);

// Fills the file's fields of f (size, owner, inode, device, times, allocated, file_id) from
// opened, a descriptor of the held file, and link, the kernel's text for it (fd link, maps path
// or d_path). False when it is shorter than min_size or, by the rule actions apply too
// (hidden_file_rule.h), no hidden file (any more).
bool FillFromOpenedFile(int opened, std::string_view link, int64_t min_size, UserNames& users,
                        HiddenFile& f);

// What FillFromStatx needs of a statx.
inline constexpr unsigned kFileStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// FillFromOpenedFile for a file already stat'ed (kFileStatxMask) and its inode generation where
// the filesystem keeps one.
bool FillFromStatx(const struct statx& sx, std::optional<unsigned> generation,
                   std::string_view link, int64_t min_size, UserNames& users, HiddenFile& f);

// Allocated bytes of the distinct files (device and inode) among files at least min_size long.
int64_t DistinctAllocated(const std::vector<HiddenFile>& files, int64_t min_size = INT64_MIN);

// Orders files as replies list them and adds the total; errors past kMaxScanEntries.
std::expected<ScanResult, std::string> Finish(std::vector<std::vector<HiddenFile>>& parts);

// The engines' own walks.
std::expected<ScanResult, std::string> ScanWithProc(int64_t min_size, int pid, int threads);
std::expected<ScanResult, std::string> ScanWithBpf(int64_t min_size, int pid);

}  // namespace ravir::scan
