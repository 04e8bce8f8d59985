// The daemon client: wire records, the one-shot requests and the write stream, as dorv sees them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "tui/client/go_printf.h"

namespace dorv::client {

// The only error a client operation returns; msg is the finished text for the user.
class DorvError {
 public:
  explicit DorvError(std::string msg) : msg_(std::move(msg)) {}
  const std::string& Error() const { return msg_; }
  bool operator==(const DorvError&) const = default;

 private:
  std::string msg_;
};

// Builds a DorvError from a printf-style format (the system's texts keep their printf formats).
// %v is a value's plain text (an error's message) and %q a quoted string; a bad format never throws.
template <typename... Args>
DorvError errf(std::string_view format, const Args&... args) {
  return DorvError(goSprintf(format, args...));
}

// The generic reply line.
struct envelope {
  std::string Type;
  std::string Message;
  bool OK = false;
  int64_t Freed = 0;
  int64_t TotalBytes = 0;
  bool operator==(const envelope&) const = default;
};

// One deleted file still held open, as the daemon reports it.
struct HiddenEntry {
  int64_t PID = 0;
  int64_t FD = 0;
  std::string Mode;
  int64_t Size = 0;
  int64_t UID = 0;
  std::string User;
  std::string Comm;
  std::string Cmdline;
  std::string Path;
  uint64_t Inode = 0;
  int64_t DevMajor = 0;
  int64_t DevMinor = 0;
  int64_t Mtime = 0;
  // Extra keys of newer daemons; zero values when the daemon does not send them.
  std::string FileID;     // "file_id": names the open file beyond a reusable inode number
  uint64_t StartTime = 0; // "start_time": the holder's start, in clock ticks since boot
  std::string Sighup;     // "sighup": "caught", "ignored" or "default" (SIGHUP terminates)
  int64_t Allocated = -1; // "allocated": bytes the file takes on disk; -1 when not sent
  bool operator==(const HiddenEntry&) const = default;
};

// What a reply of an open stream told: a traced write, writes the daemon had to leave out
// because the reader fell behind, or the end of the holder.
// Attached: the daemon said how it watches ("engine"); only NextOrAttach hands it out.
enum class StreamEventKind { Write, Dropped, Exited, Attached };

// One event of an open stream; most are traced writes of the holder to the watched descriptor.
struct WriteEvent {
  int64_t TID = 0;
  int64_t Ret = 0;
  int64_t Captured = 0;
  bool IsWritev = false;
  std::string DataB64{};
  // Not read from the write line itself: which reply this is, and for a "dropped" reply its
  // "count" (the writes the daemon counted but could not pass on). Writes leave them at zero.
  StreamEventKind Kind = StreamEventKind::Write;
  uint64_t Dropped = 0;
  std::string Engine{};  // of an Attached event: "bpf" or "ptrace"
  bool operator==(const WriteEvent&) const = default;
};

// What names an open file and its holder beyond the numbers the system reuses (a pid, an fd, an
// inode). Sent back after an action's arguments so the daemon refuses when either has changed.
struct Identity {
  std::string FileID;      // empty: not known
  uint64_t StartTime = 0;  // 0: not known
};

// The identity an entry carried (empty parts when the daemon sent none).
Identity IdentityOf(const HiddenEntry& e);

struct ScanResult {
  std::vector<HiddenEntry> entries;
  int64_t total = 0;
};

// An open STREAM connection. Next runs on one command thread at a time; Close may run on any
// thread, at any moment, and wakes a blocked Next, which then reports the end of the stream.
class StreamSession {
 public:
  virtual ~StreamSession() = default;
  // An event: a write, a "dropped" count (zero counts are read past), or "stream_end" as the
  // holder's exit. std::nullopt when the connection ended without "stream_end" or was closed
  // here. An error for the daemon's "error" line, a malformed write, a line that is not a JSON
  // reply, or one longer than the line bound (the stream cannot go on after that one).
  virtual std::expected<std::optional<WriteEvent>, DorvError> Next() = 0;
  // Next, except that an "attached" line naming the daemon's engine is handed out too, as an
  // Attached event (Next reads past it). The stream screen tells the user how the writes are
  // watched from it.
  virtual std::expected<std::optional<WriteEvent>, DorvError> NextOrAttach() { return Next(); }
  // The error of closing the connection on the first call; nothing on later calls.
  virtual std::optional<DorvError> Close() = 0;
};

// Read-only after start-up: any number of threads may call it at once, one connection per request.
struct Client {
  std::string SocketPath;
  std::chrono::milliseconds Timeout{5000};

  std::expected<void, DorvError> Ping() const;
  std::expected<ScanResult, DorvError> Scan(int64_t minSize, int64_t pid) const;
  // With an identity, TRUNCATE carries the file id and start time (only when both are known) and
  // HUP and KILL the start time (when known); without one, the plain request lines. A file id
  // that could not travel as one word of a request line fails the request before anything is sent.
  std::expected<int64_t, DorvError> Truncate(int64_t pid, int64_t fd, const Identity& identity = {}) const;
  std::expected<void, DorvError> Hup(int64_t pid, const Identity& identity = {}) const;
  std::expected<void, DorvError> Kill(int64_t pid, const Identity& identity = {}) const;
  std::expected<std::shared_ptr<StreamSession>, DorvError> OpenStream(int64_t pid, int64_t fd) const;
};

// $DORV_SOCKET when set and non-empty, else /run/dorv.sock for euid 0, else /tmp/dorv-<euid>.sock.
std::string DefaultSocketPath();

// A node of the tree rebuilt from the hidden files' former paths.
struct TreeNode {
  std::string Name;
  // Present on every node some path passes through; absent on nodes that only end paths.
  std::optional<std::map<std::string, TreeNode>> Children;
  std::vector<HiddenEntry> Entries;
};

TreeNode BuildPathTree(const std::vector<HiddenEntry>& entries);

}  // namespace dorv::client
