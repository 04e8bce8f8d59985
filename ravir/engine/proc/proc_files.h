// The one /proc layer that scan, actions and the tracer read through: directory descriptors,
// listings, links, small files, and the live-thread rule for a process's fd tables.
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

// The live-thread rule. /proc/PID/fd is the leader's table: empty once the leader has exited
// while other threads live, and blind to a thread that has its own table (unshare(CLONE_FILES)).
// Read a process's descriptors through /proc/PID/task/TID/fd for each TID returned here.

// One thread per distinct fd table of the process whose /proc/PID directory is pid_dir, the
// leader first when it still has its table. A single-threaded process gives {pid}. Empty when
// the process is gone. Threads are told apart by kcmp(KCMP_FILES); where kcmp is refused every
// thread is taken to share the leader's table, as /proc/PID/fd shows it.
std::vector<int> ThreadsWithOwnFdTables(int pid_dir, int pid);

// A thread of the process that still has its fd table and memory (the leader while it lives);
// nullopt when the process is gone. For reading the fds, maps or cmdline of a process whose
// leader may have exited.
std::optional<int> LiveThread(int pid);

// Opens /proc/PID/task/TID/fd/FD (the held file itself, the link followed) with flags, through
// the first thread of ThreadsWithOwnFdTables that has fd FD. -1 with errno ENOENT when no
// thread of the process has that fd, ESRCH when the process is gone.
UniqueFd OpenHeldFile(int pid, int fd, int flags);

// A pidfd for thread tid of process pid (the process itself when tid == pid), for TakeHeldFile;
// invalid where the kernel cannot give one for a thread.
UniqueFd OpenThreadPidfd(int pid, int tid);

// A descriptor of the very file that fd `fd` of the thread holds: a duplicate taken through
// thread_pidfd (pidfd_getfd: no path walk, and the file as the holder has it), else, where that
// is refused (no pidfd, no ptrace right), an O_PATH open of fd_name below fd_dir
// (/proc/PID/task/TID/fd). Invalid when the fd is gone.
UniqueFd TakeHeldFile(int thread_pidfd, int fd_dir, const char* fd_name, int fd);

// /proc/PID/task/TID/cmdline with the NULs between arguments made blanks, capped at
// kMaxCmdlineBytes: a longer one is cut on a UTF-8 character boundary and ends in "…".
std::string ReadCmdline(int pid, int tid);
// What ReadCmdline makes of the bytes a read of /proc/PID/cmdline gave (kMaxCmdlineBytes + 2 asked).
std::string CmdlineText(std::string text);

inline constexpr size_t kMaxCmdlineBytes = 4096;

// text capped as ReadCmdline caps it; more says text was already cut short by the reader.
std::string CapCmdline(std::string text, bool more);

}  // namespace ravir

#include "ravir/engine/proc/proc_files_inl.h"
