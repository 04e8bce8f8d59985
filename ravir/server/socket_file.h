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
// path is handled so: a daemon answering PING there → error; a socket nobody listens on →
// replaced; anything else → left untouched, error.
std::expected<ListeningSocket, std::string> CreateListeningSocket(const std::string& path,
                                                                  std::optional<gid_t> group);

// The socket passed by systemd socket activation (LISTEN_PID, LISTEN_FDS, fd 3), if any.
std::expected<std::optional<ListeningSocket>, std::string> SocketFromSystemd();

// Removes the socket file, but only when this daemon created it and it is still the same file.
void RemoveSocketFile(const ListeningSocket& socket);

// Whether a daemon at path answers PING with a pong within timeout.
bool AnswersPing(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace ravir
