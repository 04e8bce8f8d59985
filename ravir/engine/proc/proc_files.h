// Low-level reading of /proc through directory descriptors: directory listing, links, small files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravir/unique_fd.h"

namespace ravir {

// openat relative to dir with O_CLOEXEC added; retries EINTR.
UniqueFd OpenAt(int dir, const char* name, int flags);

// Opens a directory below dir without following a symlink in its place.
UniqueFd OpenDirAt(int dir, const char* name);

// Calls fn(name) for every entry of the open directory except "." and ".." (getdents64, no
// allocation per entry). buffer is scratch space the caller keeps between calls. Returns false
// with errno set when reading failed before the end.
template <typename Fn>
bool ForEachDirEntry(int dir_fd, std::vector<char>& buffer, Fn&& fn);

// Appends the decimal numbers among dir's entry names (PIDs of /proc, fds of /proc/PID/fd).
bool ListNumericEntries(int dir_fd, std::vector<char>& buffer, std::vector<int>& out);

// Reads a whole small file below dir (at most max bytes); nullopt when it cannot be read.
std::optional<std::string> ReadSmallFile(int dir, const char* name, size_t max = 65536);

// Reads a /proc file that the kernel renders in one go (fdinfo, comm) with a single read of at
// most max bytes, saving the read that would only find the end.
std::optional<std::string> ReadProcRecord(int dir, const char* name, size_t max);

// The former path of a deleted file from its /proc/PID/fd link text, or nullopt when the link is
// no deleted file on a filesystem: memfd, anonymous inodes, sockets, pipes and linked files.
std::optional<std::string_view> DeletedPathFromLink(std::string_view link);

// Room for any link text the kernel gives for an fd.
inline constexpr size_t kLinkBufferSize = 4096 + 64;

// Link text of the fd link named name in an fd directory, in buf; nullopt when it vanished.
std::optional<std::string_view> ReadFdLink(int fd_dir, const char* name,
                                           char (&buf)[kLinkBufferSize]);

}  // namespace ravir

#include "ravir/engine/proc/proc_files_inl.h"
