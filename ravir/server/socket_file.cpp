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

// Builds the address for path. The struct is zeroed first, so the byte after the copied path is
// already the terminating NUL; that is why the path must be strictly shorter than sun_path, so a
// sun_path of N bytes takes a path of at most N-1.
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

// What a probe found at an existing socket file: kNone when the file vanished, kLive when a
// connection was accepted, kBusy when the listener's queue refused it with EAGAIN, kDead when the
// connection was refused because nobody listens.
enum class Occupant { kNone, kLive, kBusy, kDead };

struct Probe {
  Occupant occupant = Occupant::kNone;
  std::optional<uid_t> uid;  // of the listener, when a connection was made
};

// A non-blocking connect: a Unix listener whose queue is full refuses it at once with EAGAIN
// instead of holding the caller.
std::expected<UniqueFd, int> ConnectNow(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno);
  // RetryEintr re-issues connect while it fails with EINTR; errno is read straight after, before
  // any other call can change it.
  if (RetryEintr([&] {
        return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      }) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

// Connects to an existing socket file to learn whether anything listens there, and whose it is.
std::expected<Probe, std::string> ProbeSocket(const std::string& path) {
  auto addr = AddressOf(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = ConnectNow(*addr);
  // A connection means a listener exists. Its uid comes from SO_PEERCRED; when getsockopt fails
  // the uid stays empty and the caller's ownership check is skipped.
  if (fd) {
    Probe probe{Occupant::kLive, std::nullopt};
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd->Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) probe.uid = cred.uid;
    return probe;
  }
  if (fd.error() == EAGAIN) return Probe{Occupant::kBusy, std::nullopt};
  if (fd.error() == ECONNREFUSED) return Probe{Occupant::kDead, std::nullopt};
  // ENOENT means the file was removed between the caller's lstat and this connect; any other
  // errno, such as EACCES, becomes an error.
  if (fd.error() == ENOENT) return Probe{Occupant::kNone, std::nullopt};
  return std::unexpected(
      fmt::format("cannot check the existing socket {}: {}", path, ErrnoText(fd.error())));
}

// A zero-timeout poll that reports whether fd has input now without waiting; a negative fd stands
// for "no stop descriptor" and is never readable.
bool Readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Binds a new socket at path with mode 0660 and the group, never touching path before the
// socket is complete: it is made in a private directory beside path (nobody else can reach into
// it) and renamed into place, refusing to replace anything that appeared there meanwhile.
std::expected<void, std::string> BindForGroup(int sock, const std::string& path, gid_t group) {
  const size_t slash = path.rfind('/');
  // Directory of path: "/run/d.sock" gives "/run", "/d.sock" gives "/", and a bare "d.sock" gives
  // ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string private_dir = dir + "/.ravir-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which is why it is given the string's own writable
  // buffer.
  if (::mkdtemp(private_dir.data()) == nullptr) {
    return std::unexpected(fmt::format("cannot make a private directory in {}: {}", dir, ErrnoText(errno)));
  }
  const std::string temp = private_dir + "/s";
  // Called on every failure below; unlink and rmdir on names that do not exist just fail, so it
  // fits every stage.
  auto cleanup = [&] {
    ::unlink(temp.c_str());
    ::rmdir(private_dir.c_str());
  };
  // The temporary path is longer than path, so it can exceed sun_path even when path itself fit.
  auto addr = AddressOf(temp);
  if (!addr) {
    cleanup();
    return std::unexpected(addr.error());
  }
  // Mask 0177 makes bind create the file as 0600 (0777 & ~0177), so it is never open to others
  // before the group is set.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    cleanup();
    return std::unexpected(fmt::format("cannot bind {}: {}", path, ErrnoText(bind_errno)));
  }
  // The directory is opened with O_NOFOLLOW and "s" is resolved relative to it with
  // AT_SYMLINK_NOFOLLOW, so the owner and mode changes reach only the file inside the private
  // directory; uid -1 leaves the owner unchanged.
  UniqueFd dir_fd(::open(private_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd || ::fchownat(dir_fd.Get(), "s", static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(dir_fd.Get(), "s", 0660, 0) != 0) {
    const std::string why = ErrnoText(errno);
    cleanup();
    return std::unexpected(fmt::format("cannot give {} to group {}: {}", path, group, why));
  }
  // RENAME_NOREPLACE fails with EEXIST when anything appeared at path since the checks, instead of
  // replacing it.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const std::string why = ErrnoText(errno);
    cleanup();
    return std::unexpected(fmt::format("cannot put the socket at {}: {}", path, why));
  }
  ::rmdir(private_dir.c_str());
  return {};
}

}  // namespace

bool AnswersPing(const std::string& path, std::chrono::milliseconds timeout, int stop_fd) {
  auto addr = AddressOf(path);
  if (!addr) return false;
  auto fd = ConnectNow(*addr);
  if (!fd) return false;
  constexpr std::string_view kPing = "PING\n";
  // The five bytes must go out in one send; a partial send counts as no answer.
  if (::send(fd->Get(), kPing.data(), kPing.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPing.size())) {
    return false;
  }
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads until a newline, 4096 bytes, the deadline, or a stop, whichever comes first.
  while (reply.find('\n') == std::string::npos && reply.size() < 4096) {
    // The time left is recomputed each round, so EINTR retries and partial reads never extend the
    // overall timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd->Get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // ready 0 is a timeout. When stop_fd is negative only one entry is polled and p[1].revents
    // keeps its initial 0, so the stop test cannot fire.
    if (ready <= 0 || (p[1].revents & POLLIN)) return false;
    char buf[512];
    const ssize_t n = RetryEintr([&] { return ::recv(fd->Get(), buf, sizeof buf, 0); });
    // End of file or an error ends the loop, and whatever arrived so far is still checked for the
    // pong.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply.find("\"type\":\"pong\"") != std::string::npos;
}

std::expected<ListeningSocket, std::string> CreateListeningSocket(const std::string& path,
                                                                  std::optional<gid_t> group,
                                                                  int stop_fd) {
  auto addr = AddressOf(path);
  if (!addr) return std::unexpected(addr.error());

  struct stat st {};
  // lstat does not follow links, so a symlink, even one pointing at a socket, is reported as not a
  // socket and left alone.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(
          fmt::format("{} exists and is not a socket; leaving it untouched", path));
    }
    auto probe = ProbeSocket(path);
    if (!probe) return std::unexpected(probe.error());
    // The uid is known only when a connection was made, so the foreign-owner refusal applies only
    // to a live listener.
    if (probe->uid && *probe->uid != ::geteuid() && *probe->uid != 0) {
      return std::unexpected(fmt::format(
          "{} is served by uid {}, not by you or root; choose another path with --socket or "
          "DORV_SOCKET",
          path, *probe->uid));
    }
    if (probe->occupant == Occupant::kBusy) {
      return std::unexpected(fmt::format(
          "something is listening at {} and takes no connection (its queue is full); leaving it "
          "untouched",
          path));
    }
    if (probe->occupant == Occupant::kLive) {
      if (AnswersPing(path, std::chrono::seconds(2), stop_fd)) {
        return std::unexpected(fmt::format("a daemon already answers at {}", path));
      }
      // A false from AnswersPing may mean a stop signal arrived rather than a silent listener; a
      // readable stop_fd tells the two apart.
      if (Readable(stop_fd)) return std::unexpected("stopped by a signal during start-up");
      return std::unexpected(fmt::format(
          "something is listening at {} and does not answer PING; leaving it untouched", path));
    }
    // A dead socket is removed; ENOENT is accepted because the file being gone already is the
    // wanted outcome.
    if (probe->occupant == Occupant::kDead && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          fmt::format("cannot remove the dead socket {}: {}", path, ErrnoText(errno)));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(fmt::format("cannot check {}: {}", path, ErrnoText(errno)));
  }

  ListeningSocket out;
  out.fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!out.fd) return std::unexpected("cannot create a socket: " + ErrnoText(errno));
  if (group) {
    auto bound = BindForGroup(out.fd.Get(), path, *group);
    if (!bound) return std::unexpected(bound.error());
  } else {
    // The file is born 0600, so there is no moment in which others may connect.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(out.fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) {
      return std::unexpected(fmt::format("cannot bind {}: {}", path, ErrnoText(bind_errno)));
    }
  }
  out.path = path;
  // Set before listen so that RemoveSocketFile in the failure path below removes the file this
  // call just made.
  out.created = true;
  // Device and inode identify this exact file, so RemoveSocketFile can later tell it from a
  // replacement at the same path.
  if (::lstat(path.c_str(), &st) == 0) {
    out.dev = st.st_dev;
    out.ino = st.st_ino;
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
  // LISTEN_PID must name this process; variables inherited from a parent were meant for that
  // parent. A non-numeric value parses as 0 and never matches.
  if (std::strtol(pid_text, nullptr, 10) != ::getpid()) return std::nullopt;
  const long count = std::strtol(fds_text, nullptr, 10);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Only fd 3, the first passed descriptor, is taken; any further ones are ignored.
  if (count < 1) return std::nullopt;
  constexpr int kFirst = 3;  // SD_LISTEN_FDS_START
  int type = 0, domain = 0, listening = 0;
  socklen_t len = sizeof type;
  // len is reset to the option's size before each getsockopt, and the checks stop at the first one
  // that fails.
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
  // created stays false, so RemoveSocketFile never unlinks a file that systemd owns.
  out.fd = UniqueFd(kFirst);
  sockaddr_un addr{};
  socklen_t addr_len = sizeof addr;
  // An unnamed socket returns only the family, and an abstract one starts with a NUL; in both
  // cases path stays empty.
  if (::getsockname(kFirst, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0 &&
      addr_len > sizeof(sa_family_t)) {
    out.path.assign(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
  }
  return std::optional<ListeningSocket>(std::move(out));
}

void RemoveSocketFile(const ListeningSocket& socket) {
  // Nothing is removed unless this daemon created the file and it is still a socket with the same
  // device and inode, so a socket that another daemon put at the path is kept.
  if (!socket.created || socket.path.empty()) return;
  struct stat st {};
  if (::lstat(socket.path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != socket.dev || st.st_ino != socket.ino) return;
  ::unlink(socket.path.c_str());
}

}  // namespace ravir
