// Asks the socket itself whether its client is still there, without reading its bytes.
#include "ravir/server/connection_guard.h"

#include <poll.h>

#include <fmt/format.h>

namespace ravir {

bool ClientGone(int conn_fd) {
  // On a Unix stream socket POLLHUP means both directions are shut (the peer closed, or shut
  // down both ways); a half-close shows only as POLLRDHUP. A reset shows as POLLERR.
  pollfd p{conn_fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::optional<std::string> ConnectionGuard::Refusal() const {
  if (ClientGone(conn_fd_)) return std::string("not run: the client has gone");
  if (std::chrono::steady_clock::now() - arrived_ > deadline_) {
    return fmt::format(
        "not run: the request waited more than {} seconds, longer than a client waits for its "
        "answer; try again",
        deadline_.count() / 1000);
  }
  return std::nullopt;
}

}  // namespace ravir
