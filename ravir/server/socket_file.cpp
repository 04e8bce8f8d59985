// Socket file rules: never remove what is not a dead socket, never leave the file readable by others.
#include "ravir/server/socket_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace ravir {
namespace {

std::expected<sockaddr_un, std::string> AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return std::unexpected("the socket path is empty");
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(fmt::format("socket path {} is too long (at most {} bytes)", path,
                                       sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

enum class Occupant { kNone, kLive, kDead };

// Connects to an existing socket file to learn whether anything listens there.
std::expected<Occupant, std::string> ProbeSocket(const std::string& path) {
  auto addr = AddressOf(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected("cannot create a socket: " + ErrnoText(errno));
  const int rc = RetryEintr([&] {
    return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  });
  if (rc == 0) return Occupant::kLive;
  if (errno == ECONNREFUSED) return Occupant::kDead;
  if (errno == ENOENT) return Occupant::kNone;
  return std::unexpected(
      fmt::format("cannot check the existing socket {}: {}", path, ErrnoText(errno)));
}

}  // namespace

bool AnswersPing(const std::string& path, std::chrono::milliseconds timeout) {
  auto addr = AddressOf(path);
  if (!addr) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (RetryEintr([&] {
        return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
      }) != 0) {
    return false;
  }
  constexpr std::string_view kPing = "PING\n";
  if (::send(fd.Get(), kPing.data(), kPing.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPing.size())) {
    return false;
  }
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (reply.find('\n') == std::string::npos && reply.size() < 4096) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.Get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[512];
    const ssize_t n = RetryEintr([&] { return ::recv(fd.Get(), buf, sizeof buf, 0); });
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply.find("\"type\":\"pong\"") != std::string::npos;
}

std::expected<ListeningSocket, std::string> CreateListeningSocket(const std::string& path,
                                                                  std::optional<gid_t> group) {
  auto addr = AddressOf(path);
  if (!addr) return std::unexpected(addr.error());

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(
          fmt::format("{} exists and is not a socket; leaving it untouched", path));
    }
    auto occupant = ProbeSocket(path);
    if (!occupant) return std::unexpected(occupant.error());
    if (*occupant == Occupant::kLive) {
      if (AnswersPing(path, std::chrono::seconds(2))) {
        return std::unexpected(fmt::format("a daemon already answers at {}", path));
      }
      return std::unexpected(fmt::format(
          "something is listening at {} and does not answer PING; leaving it untouched", path));
    }
    if (*occupant == Occupant::kDead && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          fmt::format("cannot remove the dead socket {}: {}", path, ErrnoText(errno)));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(fmt::format("cannot check {}: {}", path, ErrnoText(errno)));
  }

  ListeningSocket out;
  out.fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!out.fd) return std::unexpected("cannot create a socket: " + ErrnoText(errno));
  // The file is born 0600, so there is no moment in which others may connect.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(out.fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    return std::unexpected(fmt::format("cannot bind {}: {}", path, ErrnoText(bind_errno)));
  }
  out.path = path;
  out.created = true;
  if (::lstat(path.c_str(), &st) == 0) {
    out.dev = st.st_dev;
    out.ino = st.st_ino;
  }
  if (group) {
    if (::lchown(path.c_str(), static_cast<uid_t>(-1), *group) != 0 ||
        ::chmod(path.c_str(), 0660) != 0) {
      const std::string why = ErrnoText(errno);
      RemoveSocketFile(out);
      return std::unexpected(fmt::format("cannot give {} to group {}: {}", path, *group, why));
    }
  }
  if (::listen(out.fd.Get(), SOMAXCONN) != 0) {
    const std::string why = ErrnoText(errno);
    RemoveSocketFile(out);
    return std::unexpected(fmt::format("cannot listen on {}: {}", path, why));
  }
  return out;
}

std::expected<std::optional<ListeningSocket>, std::string> SocketFromSystemd() {
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* fds_text = std::getenv("LISTEN_FDS");
  if (pid_text == nullptr || fds_text == nullptr) return std::nullopt;
  if (std::strtol(pid_text, nullptr, 10) != ::getpid()) return std::nullopt;
  const long count = std::strtol(fds_text, nullptr, 10);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (count < 1) return std::nullopt;
  constexpr int kFirst = 3;  // SD_LISTEN_FDS_START
  int type = 0, domain = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(kFirst, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
      (len = sizeof domain, ::getsockopt(kFirst, SOL_SOCKET, SO_DOMAIN, &domain, &len)) != 0 ||
      domain != AF_UNIX ||
      (len = sizeof listening, ::getsockopt(kFirst, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len)) != 0 ||
      !listening) {
    return std::unexpected("the socket passed by systemd (fd 3) is not a listening Unix stream socket");
  }
  ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
  ::fcntl(kFirst, F_SETFL, ::fcntl(kFirst, F_GETFL) | O_NONBLOCK);
  ListeningSocket out;
  out.fd = UniqueFd(kFirst);
  sockaddr_un addr{};
  socklen_t addr_len = sizeof addr;
  if (::getsockname(kFirst, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0 &&
      addr_len > sizeof(sa_family_t)) {
    out.path.assign(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
  }
  return std::optional<ListeningSocket>(std::move(out));
}

void RemoveSocketFile(const ListeningSocket& socket) {
  if (!socket.created || socket.path.empty()) return;
  struct stat st {};
  if (::lstat(socket.path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != socket.dev || st.st_ino != socket.ino) return;
  ::unlink(socket.path.c_str());
}

}  // namespace ravir
