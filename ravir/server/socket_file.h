// The listening socket: created at a path under the replacement rules, or taken from systemd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "ravir/unique_fd.h"

namespace ravir {

struct ListeningSocket {
  UniqueFd fd;  // non-blocking, listening
  std::string path;
  bool created = false;  // true when this daemon made the file (and so may remove it)
  dev_t dev = 0;
  ino_t ino = 0;
};

// Creates, binds and listens at path with mode 0600, or 0660 and the given group. An existing
// path is handled so: a daemon answering PING there → error (naming its user when that is
// neither ours nor root); a socket nobody listens on → replaced; anything else → left
// untouched, error. Probing an existing socket is bounded in time, and gives up at once when
// stop_fd (if not -1) becomes readable. The mode and group are set without following the path:
// the socket is made in a private directory beside it and renamed into place.
std::expected<ListeningSocket, std::string> CreateListeningSocket(const std::string& path,
                                                                  std::optional<gid_t> group,
                                                                  int stop_fd = -1);

// The socket passed by systemd socket activation (LISTEN_PID, LISTEN_FDS, fd 3), if any.
std::expected<std::optional<ListeningSocket>, std::string> SocketFromSystemd();

// Removes the socket file, but only when this daemon created it and it is still the same file.
void RemoveSocketFile(const ListeningSocket& socket);

// Whether a daemon at path answers PING with a pong within timeout; false at once when its
// queue of connections is full, or when stop_fd (if not -1) becomes readable.
bool AnswersPing(const std::string& path, std::chrono::milliseconds timeout, int stop_fd = -1);

}  // namespace ravir
