// Answers one parsed one-shot request (everything but STREAM) with its reply lines.
#pragma once

#include <string>

#include "ravir/actions/action_guard.h"
#include "ravir/server/access.h"
#include "ravir/server/request.h"

namespace ravir {

// The complete reply text; actions are logged with the peer who asked. guard is asked right
// before an irreversible action.
std::string HandleRequest(const Request& request, const Peer& peer, const ActionGuard& guard);

}  // namespace ravir
