// Talking to a daemon over its Unix socket, as a test does.
#include "tests/support/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

int ConnectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes into the zeroed address, so the path stays
  // NUL-terminated; a longer path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved across close, so the caller sees the error from connect.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool SocketAccepts(const std::string& path) {
  // Connects and closes at once without sending anything.
  const int fd = ConnectTo(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a SIGPIPE that would kill the test;
    // the loop stops quietly on any error and leaves the rest unsent.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

// Reads until the peer closes, until stop says the text is complete, or until limit passes.
template <typename Stop>
std::string ReadUntil(int fd, std::chrono::milliseconds limit, Stop stop) {
  std::string out;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // stop is checked only between reads, so the text may run past the point stop looks for when one
  // recv brings more.
  while (!stop(out)) {
    // The remaining time is recomputed on each pass, so the deadline covers all the polls
    // together.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll retries with the time that is left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means the peer closed; a negative value is an error.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

bool AnswersPing(const std::string& path, std::chrono::milliseconds limit) {
  const int fd = ConnectTo(path);
  if (fd < 0) return false;
  SendAll(fd, "PING\n");
  // Stops at the first newline, so only the first reply line is expected; the pong check is a
  // plain text match with no spaces around the colon.
  const std::string reply = ReadUntil(fd, limit, [](const std::string& s) { return s.find('\n') != std::string::npos; });
  ::close(fd);
  return reply.find("\"type\":\"pong\"") != std::string::npos;
}

std::string ReadAll(int fd, int limit_ms) {
  // stop never returns true, so reading ends only when the peer closes, on an error, or after
  // limit_ms.
  return ReadUntil(fd, std::chrono::milliseconds(limit_ms), [](const std::string&) { return false; });
}

std::string Exchange(const std::string& socket_path, const std::string& request) {
  const int fd = ConnectTo(socket_path);
  // A failed connect and an empty reply both give "".
  if (fd < 0) return "";
  SendAll(fd, request);
  // Allows up to 30 s for the daemon to close the connection after its reply.
  std::string reply = ReadAll(fd, 30000);
  ::close(fd);
  return reply;
}

std::vector<std::string> Lines(const std::string& reply) {
  // A trailing newline adds no empty last element: "a\nb\n" and "a\nb" both give {"a", "b"}, while
  // "a\n\nb" keeps the empty middle line.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < reply.size()) {
    const size_t nl = reply.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(reply.substr(start));
      break;
    }
    out.push_back(reply.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace test_support
