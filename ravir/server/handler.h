// Answers one parsed one-shot request (everything but STREAM) with its reply lines.
#pragma once

#include <functional>
#include <string>

#include "ravir/actions/action_guard.h"
#include "ravir/server/access.h"
#include "ravir/server/request.h"

namespace ravir {

// A reply: its text, and for a long one the source of the rest, drawn as the client takes it.
struct Reply {
  Reply() = default;
  Reply(std::string whole) : text(std::move(whole)) {}  // NOLINT: a short reply is its text
  std::string text;
  // Appends the next part to an empty buffer; false once nothing is left. Empty when text is all.
  std::function<bool(std::string&)> more;
};

// The reply; actions are logged with the peer who asked. guard is asked right before an
// irreversible action.
Reply HandleRequest(const Request& request, const Peer& peer, const ActionGuard& guard);

}  // namespace ravir
