// One connection to the daemon's socket: bounded connect, peer check, deadline-bounded write and read.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "tui/client/client.h"
#include "tui/client/line_reader.h"

namespace dorv::client {

using Fd = common::UniqueFd;

using Clock = std::chrono::steady_clock;

// A point in time after which socket calls give up; none means wait for ever.
struct Deadline {
  std::optional<Clock::time_point> at;
  // Milliseconds left for poll: -1 for no deadline, 0 once passed.
  int pollTimeout() const;
};

// Connects a non-blocking Unix stream socket at path within timeout and checks that root or
// this user listens. On failure the error is the user-facing unreachable text.
std::expected<Fd, DorvError> dialDaemon(const std::string& path, std::chrono::milliseconds timeout);

// Sends data in one write (continuing only after a partial one) before the deadline; on failure
// the error text "write unix @-><path>: <errno text>", naming the socket the write went to.
std::optional<std::string> writeRequest(int fd, const std::string& path, std::string_view data, Deadline dl);

// Reads a non-blocking socket, waiting at most until the deadline.
class DeadlineSource : public ByteSource {
 public:
  DeadlineSource(int fd, Deadline dl) : fd_(fd), dl_(dl) {}
  ssize_t Read(char* buf, size_t n) override;

 private:
  int fd_;
  Deadline dl_;
};

}  // namespace dorv::client
