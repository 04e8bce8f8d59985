// The STREAM session: Close wakes a blocked Next at once, and the descriptor outlives every read of it.
#include <atomic>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tui/client/client.h"
#include "tui/client/connection.h"
#include "tui/client/errors.h"
#include "tui/client/requests.h"
#include "tui/client/sys_ops.h"

namespace dorv::client {
namespace {

// Close may run while Next reads: it only shuts the socket down then, and the last reader out
// closes the descriptor, so no read ever sees a number that was closed and handed out again.
class StreamConn : public ByteSource {
 public:
  StreamConn(Fd fd, std::string path) : path_(std::move(path)), fd_(fd.Release()) {}
  ~StreamConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

  ssize_t Read(char* buf, size_t n) override {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
      fd = fd_;
      ++readers_;
    }
    ssize_t got = readBlocking(fd, buf, n);
    std::lock_guard lock(mu_);
    --readers_;
    if (closed_ && readers_ == 0 && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return closed_ ? 0 : got;
  }

  std::optional<DorvError> Close() {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    closed_ = true;
    int rc = 0;
    int err = 0;
    if (readers_ > 0) {
      rc = ::shutdown(fd_, SHUT_RDWR);
      if (rc != 0 && errno == ENOTCONN) rc = 0;  // the daemon hung up first: nothing to wake
    } else {
      rc = ::close(fd_);
      fd_ = -1;
    }
    if (rc != 0) err = errno;
    if (err != 0) return errf("close unix @->%s: %s", path_, errnoText(err));
    return std::nullopt;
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
  int fd_;
};

class StreamSessionImpl : public StreamSession {
 public:
  StreamSessionImpl(Fd fd, std::string path) : conn_(std::move(fd), std::move(path)), reader_(conn_, kMaxLineBytes) {}

  std::expected<std::optional<WriteEvent>, DorvError> Next() override {
    for (;;) {
      auto reply = readEnvelope(reader_, Extra::Write);
      if (!reply) return std::nullopt;
      const envelope& env = *reply->env;
      if (env.Type == "error") return std::unexpected(errf("%s", env.Message));
      if (env.Type == "stream_end") return std::nullopt;
      if (env.Type == "write") {
        auto& ev = reply->write;
        if (!ev) return std::unexpected(errf(kMalformedWriteFormat, ev.error()));
        return std::optional<WriteEvent>(std::move(*ev));
      }
    }
  }

  std::optional<DorvError> Close() override { return conn_.Close(); }

 private:
  StreamConn conn_;
  LineReader reader_;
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
