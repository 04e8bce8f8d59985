// Helpers shared by the client's tests: a client pointed at a scripted fake daemon.
#pragma once

#include <chrono>
#include <string>

#include "tests/support/fake_daemon/fake_daemon.h"
#include "tui/client/client.h"

namespace dorv::client::testing {

inline Client clientFor(const fake::ScriptedDaemon& d, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  Client c;
  c.SocketPath = d.SocketPath();
  c.Timeout = timeout;
  return c;
}

inline std::string reachText(const std::string& path, const std::string& why) {
  return "can't reach ravir at " + path + " (" + why +
         "). Start the daemon first, e.g.: sudo ravir  (or `systemctl start dorv`)";
}

}  // namespace dorv::client::testing
