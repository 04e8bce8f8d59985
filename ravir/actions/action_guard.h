// What an irreversible action checks last: that it still names what the user saw, and that the
// client still waits for it within its time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ravir {

// The identity words a client may send after TRUNCATE, HUP and KILL's arguments: the open file
// and the holder as the client's scan saw them. Absent words mean "as the process is now".
struct ExpectedIdentity {
  std::optional<std::string> file_id;
  std::optional<uint64_t> start_time;
};

// Asked immediately before the irreversible call; a refusal becomes the request's "error" reply.
class ActionGuard {
 public:
  virtual ~ActionGuard() = default;
  // Empty when the action may go ahead; otherwise why it must not (the client has gone, the
  // request is too old for the client to still wait for its answer).
  virtual std::optional<std::string> Refusal() const = 0;
};

// Lets every action through; for callers with no client behind them.
class NoGuard final : public ActionGuard {
 public:
  std::optional<std::string> Refusal() const override { return std::nullopt; }
};

}  // namespace ravir
