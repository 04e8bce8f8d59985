// The one-shot requests: one connection each, one request line, replies read before one deadline.
#include "tui/client/requests.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "tui/client/connection.h"
#include "tui/client/errors.h"
#include "tui/client/go_quote.h"
#include "tui/client/ping_reply.h"

namespace dorv::client {

std::expected<DecodedReply, ReadError> readEnvelope(LineReader& reader, Extra extra) {
  std::string& text = reader.scratch();
  switch (reader.ReadLine(text)) {
    case LineStatus::Empty:
      return std::unexpected(ReadError{ReadFailure::Closed, DorvError(kClosedUnexpectedly)});
    case LineStatus::TooLong:
      return std::unexpected(ReadError{ReadFailure::TooLong, DorvError(kLineTooLong)});
    case LineStatus::Line:
    case LineStatus::Partial:
      break;
  }
  text.resize(trimLineEnd(text).size());
  DecodedReply out = decodeReplyInPlace(text, extra);
  if (!out.env) {
    return std::unexpected(ReadError{ReadFailure::Malformed, errf(kMalformedResponseFormat, out.env.error())});
  }
  return out;
}

namespace {

// A request in flight: its connection, its deadline and the reader made after the write.
class Exchange {
 public:
  Exchange(Fd fd, Deadline dl) : fd_(std::move(fd)), src_(fd_.Get(), dl), reader_(src_, kMaxLineBytes) {}
  LineReader& reader() { return reader_; }

 private:
  Fd fd_;
  DeadlineSource src_;
  LineReader reader_;
};

std::expected<std::unique_ptr<Exchange>, DorvError> start(const Client& c, const std::string& line) {
  auto fd = dialDaemon(c.SocketPath, c.Timeout);
  if (!fd) return std::unexpected(fd.error());
  Deadline dl{Clock::now() + c.Timeout};
  if (auto err = writeRequest(fd->Get(), c.SocketPath, line, dl)) return std::unexpected(errf(kWriteFailedFormat, *err));
  return std::make_unique<Exchange>(std::move(*fd), dl);
}

std::expected<envelope, DorvError> simpleCommand(const Client& c, const std::string& line) {
  auto ex = start(c, line);
  if (!ex) return std::unexpected(ex.error());
  auto reply = readEnvelope((*ex)->reader(), Extra::None);
  if (!reply) return std::unexpected(reply.error().err);
  envelope& env = *reply->env;
  if (env.Type == "error") return std::unexpected(errf("%s", env.Message));
  return std::move(env);
}

}  // namespace

// One reading of the reply serves both: a pong whose reach cannot be read is no pong.
std::expected<void, DorvError> Client::Ping() const {
  auto reply = ReadPingReply(*this);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<ScanResult, DorvError> Client::Scan(int64_t minSize, int64_t pid) const {
  return scanRequest(*this, minSize, pid, kMaxScanEntries);
}

namespace {

// Rescans mostly find what the last scan found; sizing the list for that avoids growing it by
// copies, which costs more than decoding on a large scan.
std::atomic<size_t> lastScanEntries{0};

}  // namespace

std::expected<ScanResult, DorvError> scanRequest(const Client& c, int64_t minSize, int64_t pid, size_t maxEntries) {
  auto ex = start(c, fmt::format("SCAN {} {}\n", minSize, pid));
  if (!ex) return std::unexpected(ex.error());
  ScanResult result;
  std::vector<HiddenEntry>& entries = result.entries;
  // One more than the last scan's count: every line is decoded into a slot at the back, the end
  // line's too, and growing the list by copies costs more than decoding.
  entries.reserve(std::min(lastScanEntries.load(std::memory_order_relaxed), maxEntries) + 1);
  LineReader& reader = (*ex)->reader();
  std::string& text = reader.scratch();
  std::string error;
  for (;;) {
    switch (reader.ReadLine(text)) {
      case LineStatus::Empty: return std::unexpected(DorvError(kClosedDuringScan));
      case LineStatus::TooLong: return std::unexpected(DorvError(kLineTooLongDuringScan));
      case LineStatus::Line:
      case LineStatus::Partial: break;
    }
    text.resize(trimLineEnd(text).size());
    envelope env;
    // Decoding in place spares moving every entry out of a reply and into the list.
    HiddenEntry& slot = entries.emplace_back();
    ScanLineFault fault = decodeScanLine(text, env, slot, error);
    if (fault == ScanLineFault::Envelope) return std::unexpected(DorvError(kClosedDuringScan));
    if (env.Type == "entry") {
      if (fault == ScanLineFault::Entry) return std::unexpected(errf(kMalformedEntryFormat, error));
      if (entries.size() > maxEntries) return std::unexpected(DorvError(kTooManyEntries));
      continue;
    }
    entries.pop_back();
    if (env.Type == "end") {
      result.total = env.TotalBytes;
      lastScanEntries.store(entries.size(), std::memory_order_relaxed);
      // After a much larger scan the reserve would hold memory that no entry uses.
      if (entries.capacity() > 2 * entries.size() + 64) entries.shrink_to_fit();
      return result;
    }
    if (env.Type == "error") return std::unexpected(errf("%s", env.Message));
    return std::unexpected(errf(kUnexpectedScanTypeFormat, env.Type));
  }
}

Identity IdentityOf(const HiddenEntry& e) { return Identity{e.FileID, e.StartTime}; }

namespace {

// The daemon compares the id byte for byte; one that is not a single word of printable ASCII
// would change the request line's shape (a blank makes two words, a line feed two requests).
constexpr size_t kMaxFileIdBytes = 64;

bool sendableFileId(std::string_view id) {
  if (id.size() > kMaxFileIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::expected<int64_t, DorvError> Client::Truncate(int64_t pid, int64_t fd, const Identity& identity) const {
  std::string line = fmt::format("TRUNCATE {} {}\n", pid, fd);
  if (!identity.FileID.empty() && identity.StartTime != 0) {
    if (!sendableFileId(identity.FileID)) return std::unexpected(DorvError(kUnsendableFileId));
    line = fmt::format("TRUNCATE {} {} {} {}\n", pid, fd, identity.FileID, identity.StartTime);
  }
  auto env = simpleCommand(*this, line);
  if (!env) return std::unexpected(env.error());
  return env->Freed;
}

std::expected<void, DorvError> Client::Hup(int64_t pid, const Identity& identity) const {
  const std::string line = identity.StartTime != 0 ? fmt::format("HUP {} {}\n", pid, identity.StartTime)
                                                   : fmt::format("HUP {}\n", pid);
  auto env = simpleCommand(*this, line);
  if (!env) return std::unexpected(env.error());
  return {};
}

std::expected<void, DorvError> Client::Kill(int64_t pid, const Identity& identity) const {
  const std::string line = identity.StartTime != 0 ? fmt::format("KILL {} {}\n", pid, identity.StartTime)
                                                   : fmt::format("KILL {}\n", pid);
  auto env = simpleCommand(*this, line);
  if (!env) return std::unexpected(env.error());
  return {};
}

}  // namespace dorv::client
