// The daemon's answer to PING, decoded: what dorv must tell the user about the daemon's reach.
#pragma once

#include <expected>
#include <string>

#include "tui/client/client.h"

namespace dorv::client {

struct PingReply {
  // The one user whose processes a daemon without root rights can see; empty for a daemon that
  // sees every process.
  std::string OnlyUser;
  bool operator==(const PingReply&) const = default;
};

// Ping's request and its failures, word for word, with the reply's "only_user" key kept. A key of
// the wrong type is a malformed reply: a daemon of limited reach must never pass for a full one.
std::expected<PingReply, DorvError> ReadPingReply(const Client& c);

}  // namespace dorv::client
