// The server's last word before an irreversible action: is the client still there, and is its
// request young enough that the client still waits for the answer?
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ravir/actions/action_guard.h"

namespace ravir {

// dorv gives a request 5 s; an action is never started later than this after its line arrived,
// so no client ever reports a failure for an action that then happens.
inline constexpr std::chrono::milliseconds kActionDeadline{4000};

// Whether the client of a connected socket has gone: its connection failed, or it closed both
// ways. A client that only shut its sending side (socat, nc -N) still reads and is not gone.
bool ClientGone(int conn_fd);

class ConnectionGuard final : public ActionGuard {
 public:
  ConnectionGuard(int conn_fd, std::chrono::steady_clock::time_point arrived,
                  std::chrono::milliseconds deadline = kActionDeadline)
      : conn_fd_(conn_fd), arrived_(arrived), deadline_(deadline) {}
  std::optional<std::string> Refusal() const override;

 private:
  int conn_fd_;
  std::chrono::steady_clock::time_point arrived_;
  std::chrono::milliseconds deadline_;
};

}  // namespace ravir
