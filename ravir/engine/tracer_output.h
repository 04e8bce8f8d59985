// The outgoing side of a stream: JSON lines, and a bounded buffer that drops rather than waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace ravir {

// RFC 4648 base64, standard alphabet, with padding.
std::string Base64Encode(std::string_view data);

// The reply lines of a stream, each ended by a line feed ("error" lines are ErrorLine's).
std::string WriteEventLine(int64_t tid, int64_t ret, bool is_writev, std::string_view data);
// engine says how the writes are watched: "bpf" (a kernel hook; the writer never stops) or
// "ptrace".
std::string AttachedLine(std::string_view engine);
std::string StreamEndLine();
std::string DroppedLine(uint64_t count);

// What the tracer sends the client. The traced process must never wait for a slow reader, so
// nothing here blocks: lines go out at once when the socket takes them, wait in a buffer of at
// most `cap` bytes when it does not, and are dropped (and counted) when the buffer is full. A
// line is queued whole or not at all, so the client never sees half of one. Thread-safe: the
// tracer queues, the connection watcher flushes when the socket can take more.
class Outbox {
 public:
  static constexpr size_t kDefaultCap = 256 * 1024;

  // fd is not owned.
  explicit Outbox(int fd, size_t cap = kDefaultCap) : fd_(fd), cap_(cap) {}

  // Queues an event line, or drops it when it does not fit. True when this line left data
  // waiting in a buffer that was empty: the watcher then has to wait for the socket to become
  // writable.
  // send_now false: only queue it, for a caller that hands over events in batches and calls
  // Flush after each (one send per batch instead of one per event).
  bool PushEvent(std::string_view line, bool send_now = true);
  // Queues a line that must not be lost (the last reply), even beyond the cap.
  void PushFinal(std::string_view line);
  // Sends what the socket takes now; true while data is still waiting.
  bool Flush();

  // Events lost before they reached the outbox (the kernel's ring was full): reported like the
  // outbox's own drops.
  void NoteDropped(uint64_t count);

  bool Pending();
  // The client is gone: sending failed with something other than "try again".
  bool Broken();
  uint64_t DroppedTotal();

 private:
  void SendLocked();                   // mu_ held
  size_t Queued() const { return buf_.size() - head_; }

  std::mutex mu_;
  int fd_;
  size_t cap_;
  std::string buf_;
  size_t head_ = 0;
  uint64_t dropped_unreported_ = 0;
  uint64_t dropped_total_ = 0;
  bool broken_ = false;
};

}  // namespace ravir
