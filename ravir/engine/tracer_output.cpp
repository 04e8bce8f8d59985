// The outgoing side of a stream: JSON lines, and a bounded buffer that drops rather than waits.
#include "ravir/engine/tracer_output.h"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace ravir {

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole four-character groups: 5 bytes reserve (5+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Each byte goes through uint8_t first, so a char with its top bit set cannot sign-extend into
    // the upper bits of the 24-bit group.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                 uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". For
  // example, 5 bytes make one full group plus "xyz=".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "captured" is the length of data actually carried, reported beside ret so a reader can compare
// the two.
std::string WriteEventLine(int64_t tid, int64_t ret, bool is_writev, std::string_view data) {
  return fmt::format(
      "{{\"type\":\"write\",\"tid\":{},\"ret\":{},\"captured\":{},\"is_writev\":{},\"data_b64\":\"{}\"}}\n",
      tid, ret, data.size(), is_writev, Base64Encode(data));
}

std::string AttachedLine(std::string_view engine) {
  return fmt::format("{{\"type\":\"attached\",\"ok\":true,\"engine\":\"{}\"}}\n", engine);
}
std::string StreamEndLine() { return "{\"type\":\"stream_end\",\"ok\":true}\n"; }
std::string DroppedLine(uint64_t count) {
  return fmt::format("{{\"type\":\"dropped\",\"count\":{}}}\n", count);
}

// A pending drop note is queued just ahead of the line and counts toward the cap with it. When the
// pair does not fit, neither is queued, and the note is retried, with a larger count, on the next
// event.
bool Outbox::PushEvent(std::string_view line, bool send_now) {
  std::lock_guard lock(mu_);
  if (broken_) return false;
  const bool was_empty = Queued() == 0;
  std::string note;
  if (dropped_unreported_ > 0) note = DroppedLine(dropped_unreported_);
  // For example, with the default cap of 262144, 262000 bytes queued, no note and a 200-byte line,
  // the total is 262200, so the line is dropped.
  if (Queued() + note.size() + line.size() > cap_) {
    ++dropped_unreported_;
    ++dropped_total_;
    return false;
  }
  if (!note.empty()) {
    dropped_unreported_ = 0;
    buf_.append(note);
  }
  buf_.append(line);
  if (send_now) SendLocked();
  // With send_now, a socket that took everything leaves Queued() at 0 and the result false, so the
  // watcher has nothing to wait for.
  return was_empty && Queued() > 0;
}

// The cap is not checked. The drop note goes first so the client sees it before the last line.
void Outbox::PushFinal(std::string_view line) {
  std::lock_guard lock(mu_);
  if (broken_) return;
  if (dropped_unreported_ > 0) {
    buf_.append(DroppedLine(dropped_unreported_));
    dropped_unreported_ = 0;
  }
  buf_.append(line);
  SendLocked();
}

// Sends without blocking until the queue is empty or the socket says "try again". Any other
// failure, and a send of 0 bytes, marks the outbox broken.
void Outbox::SendLocked() {
  while (Queued() > 0 && !broken_) {
    ssize_t n = send(fd_, buf_.data() + head_, Queued(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      head_ += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    broken_ = true;
  }
  // Broken discards whatever was queued. Otherwise the consumed prefix is erased only once it
  // exceeds half the buffer, so erasing is not paid on every partial send.
  if (head_ == buf_.size() || broken_) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > buf_.size() / 2) {
    buf_.erase(0, head_);
    head_ = 0;
  }
}

bool Outbox::Flush() {
  std::lock_guard lock(mu_);
  SendLocked();
  // Drops that no later event carried out are reported as soon as the client catches up.
  if (Queued() == 0 && dropped_unreported_ > 0 && !broken_) {
    // Assigning rather than appending works because Queued() is 0 here, and SendLocked has just
    // cleared buf_ and reset head_.
    buf_ = DroppedLine(dropped_unreported_);
    dropped_unreported_ = 0;
    SendLocked();
  }
  return Queued() > 0;
}

// The count is carried out by the next PushEvent, PushFinal or Flush.
void Outbox::NoteDropped(uint64_t count) {
  std::lock_guard lock(mu_);
  dropped_unreported_ += count;
  dropped_total_ += count;
}

bool Outbox::Pending() {
  std::lock_guard lock(mu_);
  return Queued() > 0;
}

bool Outbox::Broken() {
  std::lock_guard lock(mu_);
  return broken_;
}

uint64_t Outbox::DroppedTotal() {
  std::lock_guard lock(mu_);
  return dropped_total_;
}

}  // namespace ravir
