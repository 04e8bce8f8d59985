// The STREAM session: Close wakes a blocked Next at once, and the descriptor outlives every read of it.
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <simdjson.h>

#include "tui/client/client.h"
#include "tui/client/connection.h"
#include "tui/client/decode.h"
#include "tui/client/errors.h"
#include "tui/client/fast_walk.h"
#include "tui/client/sys_ops.h"

namespace dorv::client {
namespace {

inline constexpr const char* kMalformedDroppedFormat = "malformed dropped count from daemon: %v";

// Close may run while Next reads: it only shuts the socket down then, and the last reader out
// closes the descriptor, so no read ever sees a number that was closed and handed out again.
class StreamConn : public ByteSource {
 public:
  StreamConn(Fd fd, std::string path) : path_(std::move(path)), fd_(std::move(fd)) {}

  ssize_t Read(char* buf, size_t n) override {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
      fd = fd_.Get();
      ++readers_;
    }
    ssize_t got = readBlocking(fd, buf, n);
    std::lock_guard lock(mu_);
    --readers_;
    if (closed_ && readers_ == 0) fd_.Reset();
    return closed_ ? 0 : got;
  }

  std::optional<DorvError> Close() {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    closed_ = true;
    int err = 0;
    if (readers_ > 0) {
      // The reader closes the descriptor on its way out; here it only has to wake. ENOTCONN: the
      // daemon hung up first, and there is nothing to wake.
      if (::shutdown(fd_.Get(), SHUT_RDWR) != 0 && errno != ENOTCONN) err = errno;
    } else {
      err = fd_.Close();
    }
    if (err != 0) return errf("close unix @->%s: %s", path_, errnoText(err));
    return std::nullopt;
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  static ssize_t readBlocking(int fd, char* buf, size_t n) {
    for (;;) {
      ssize_t got = sysOps().recv(fd, buf, n, 0);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -1;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
    }
  }

  std::string path_;
  std::mutex mu_;
  bool closed_ = false;
  int readers_ = 0;
  Fd fd_;
};

// The "count" of a "dropped" line, read as the other records are: keys ignore case, a missing
// or null count is 0, the last of duplicate keys wins, anything but an unsigned integer is an error.
std::expected<uint64_t, std::string> droppedCount(simdjson::dom::parser& parser, std::string_view line) {
  auto doc = parser.parse(line.data(), line.size(), true);
  simdjson::dom::object obj;
  if (auto err = doc.get(obj)) return std::unexpected(std::string(simdjson::error_message(err)));
  uint64_t count = 0;
  for (auto field : obj) {
    if (!detail::keyIs(field.key, "count")) continue;
    simdjson::dom::element v = field.value;
    switch (v.type()) {
      case simdjson::dom::element_type::NULL_VALUE: break;
      case simdjson::dom::element_type::UINT64: count = uint64_t(v); break;
      case simdjson::dom::element_type::INT64:
        if (int64_t(v) < 0) {
          return std::unexpected(fmt::format("value {} of \"count\" is negative, want an unsigned integer", int64_t(v)));
        }
        count = static_cast<uint64_t>(int64_t(v));
        break;
      case simdjson::dom::element_type::DOUBLE:
        return std::unexpected(fmt::format("value {} of \"count\" is not an integer", double(v)));
      case simdjson::dom::element_type::STRING:
        return std::unexpected(std::string("value of \"count\" is a string, want an unsigned integer"));
      case simdjson::dom::element_type::BOOL:
        return std::unexpected(std::string("value of \"count\" is a boolean, want an unsigned integer"));
      default:
        return std::unexpected(std::string("value of \"count\" is not a number, want an unsigned integer"));
    }
  }
  return count;
}

// The "engine" of an "attached" line: only a say in what the screen prints, so anything but a
// short string of letters is read as none rather than failing the stream.
std::string attachedEngine(simdjson::dom::parser& parser, std::string_view line) {
  auto doc = parser.parse(line.data(), line.size(), true);
  simdjson::dom::object obj;
  if (doc.get(obj)) return {};
  std::string engine;
  for (auto field : obj) {
    if (!detail::keyIs(field.key, "engine")) continue;
    std::string_view v;
    engine = field.value.get(v) || v.size() > 16 ? "" : std::string(v);
  }
  for (char c : engine) {
    if (!(c >= 'a' && c <= 'z')) return {};
  }
  return engine;
}

class StreamSessionImpl : public StreamSession {
 public:
  StreamSessionImpl(Fd fd, std::string path) : conn_(std::move(fd), std::move(path)), reader_(conn_, kMaxLineBytes) {}

  std::expected<std::optional<WriteEvent>, DorvError> Next() override { return Read(false); }
  std::expected<std::optional<WriteEvent>, DorvError> NextOrAttach() override { return Read(true); }

  std::optional<DorvError> Close() override { return conn_.Close(); }

 private:
  std::expected<std::optional<WriteEvent>, DorvError> Read(bool attach) {
    for (;;) {
      if (spent_) return std::nullopt;
      std::string& text = reader_.scratch();
      const LineStatus status = reader_.ReadLine(text);
      // A line left unfinished by Close was cut here, not by the daemon: the stream just ends.
      if (status == LineStatus::Empty || (status != LineStatus::Line && conn_.closed())) return std::nullopt;
      if (status == LineStatus::TooLong) {
        // The rest of that line would read as lines of their own.
        spent_ = true;
        return std::unexpected(DorvError(kLineTooLong));
      }
      text.resize(trimLineEnd(text).size());
      DecodedReply reply = decodeReplyInPlace(text, Extra::Write);
      if (!reply.env) return std::unexpected(errf(kMalformedResponseFormat, reply.env.error()));
      const std::string& type = reply.env->Type;
      if (type == "error") return std::unexpected(errf("%s", reply.env->Message));
      if (type == "stream_end") return std::optional<WriteEvent>(WriteEvent{.Kind = StreamEventKind::Exited});
      if (type == "write") {
        if (!reply.write) return std::unexpected(errf(kMalformedWriteFormat, reply.write.error()));
        return std::optional<WriteEvent>(std::move(*reply.write));
      }
      if (type == "attached" && attach) {
        std::string engine = attachedEngine(parser_, text);
        if (engine.empty()) continue;
        return std::optional<WriteEvent>(WriteEvent{.Kind = StreamEventKind::Attached, .Engine = std::move(engine)});
      }
      if (type == "dropped") {
        auto count = droppedCount(parser_, text);
        if (!count) return std::unexpected(errf(kMalformedDroppedFormat, count.error()));
        if (*count == 0) continue;
        return std::optional<WriteEvent>(WriteEvent{.Kind = StreamEventKind::Dropped, .Dropped = *count});
      }
    }
  }

  StreamConn conn_;
  LineReader reader_;
  simdjson::dom::parser parser_;
  bool spent_ = false;
};

}  // namespace

std::expected<std::shared_ptr<StreamSession>, DorvError> Client::OpenStream(int64_t pid, int64_t fd) const {
  auto conn = dialDaemon(SocketPath, Timeout);
  if (!conn) return std::unexpected(conn.error());
  // Only the request line is bounded; the stream itself may stay silent for any time.
  Deadline dl{Clock::now() + Timeout};
  if (auto err = writeRequest(conn->Get(), SocketPath, fmt::format("STREAM {} {}\n", pid, fd), dl)) {
    return std::unexpected(errf(kStreamStartFormat, *err));
  }
  return std::make_shared<StreamSessionImpl>(std::move(*conn), SocketPath);
}

}  // namespace dorv::client
