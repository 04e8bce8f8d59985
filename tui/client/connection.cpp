// Socket plumbing for the client: non-blocking connect with poll, SO_PEERCRED, deadline-bounded I/O.
#include "tui/client/connection.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "tui/client/errors.h"
#include "tui/client/sys_ops.h"

namespace dorv::client {

// Rounds the time left up to whole milliseconds, so a deadline 2.4 ms away gives 3 and one 0.3 ms
// away gives 1 rather than 0, and poll never returns before the deadline has really passed. Values
// above 1e9 are clamped so they fit poll's int.
int Deadline::pollTimeout() const {
  if (!at) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

namespace {

// The user-facing error: path fills the %s of kReachFormat and why the %v.
DorvError unreachable(const std::string& path, const std::string& why) {
  return errf(kReachFormat, path, why);
}

std::string dialText(const std::string& path, std::string_view what) {
  return "dial unix " + path + ": " + std::string(what);
}

// Waits for fd to become ready for events; false when the deadline passed first.
bool waitFor(int fd, short events, const Deadline& dl) {
  // Each pass asks the deadline again, so a poll cut short by EINTR resumes with only the time
  // then left.
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, dl.pollTimeout());
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the real error
  }
}

}  // namespace

std::expected<Fd, DorvError> dialDaemon(const std::string& path, std::chrono::milliseconds timeout) {
  // An empty path fails before any socket is created.
  if (path.empty()) return std::unexpected(unreachable(path, "dial unix: missing address"));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return std::unexpected(unreachable(path, dialText(path, "socket: " + errnoText(errno))));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for a terminating NUL; addr is zeroed, so copying only path.size() bytes
  // leaves it in place. A path that does not fit gets EINVAL's text.
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(unreachable(path, dialText(path, "connect: " + errnoText(EINVAL))));
  }
  path.copy(addr.sun_path, path.size());
  // One deadline covers the backlog retries and the wait for the connect to finish, so together
  // they never exceed timeout.
  Deadline dl{Clock::now() + timeout};
  for (;;) {
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    // An earlier connect, interrupted or pending, has completed in the meantime.
    if (err == EISCONN) break;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The listener's backlog is full; Unix sockets offer nothing to poll for, so retry shortly.
      int left = dl.pollTimeout();
      if (left == 0) return std::unexpected(unreachable(path, dialText(path, "i/o timeout")));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
      continue;
    }
    // EINPROGRESS and EALREADY mean the connect is still pending: wait until the socket is
    // writable, then SO_ERROR tells how it ended.
    if (err != EINPROGRESS && err != EALREADY) {
      return std::unexpected(unreachable(path, dialText(path, "connect: " + errnoText(err))));
    }
    if (!waitFor(fd.Get(), POLLOUT, dl)) return std::unexpected(unreachable(path, dialText(path, "i/o timeout")));
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // If SO_ERROR itself cannot be read, that call's errno is reported as the connect error.
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return std::unexpected(unreachable(path, dialText(path, "connect: " + errnoText(soErr))));
    break;
  }
  // Anyone can plant a socket under /tmp: only root or this user may answer for the daemon.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(unreachable(path, dialText(path, "getsockopt SO_PEERCRED: " + errnoText(errno))));
  }
  uid_t me = ::geteuid();
  // Only a peer running as uid 0 or as this process's effective uid is accepted; any other uid is
  // refused, even when its socket sits at the expected path.
  if (cred.uid != 0 && cred.uid != me) {
    return std::unexpected(unreachable(
        path, dialText(path, fmt::format("socket belongs to a process of uid {}, not root or uid {}", cred.uid, me))));
  }
  return fd;
}

// Returns nullopt once every byte is sent. MSG_NOSIGNAL makes a peer that has gone away an EPIPE
// error instead of a SIGPIPE.
std::optional<std::string> writeRequest(int fd, const std::string& path, std::string_view data, Deadline dl) {
  std::string prefix = "write unix @->" + path + ": ";
  while (!data.empty()) {
    ssize_t n = sysOps().send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!waitFor(fd, POLLOUT, dl)) return prefix + "i/o timeout";
      continue;
    }
    return prefix + "write: " + errnoText(errno);
  }
  return std::nullopt;
}

// Returns the bytes read, 0 at the end of the stream, or -1 on a socket error or once the deadline
// passes while no data is ready.
ssize_t DeadlineSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = sysOps().recv(fd_, buf, n, 0);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    if (!waitFor(fd_, POLLIN, dl_)) return -1;
  }
}

}  // namespace dorv::client
