// Where the daemon's socket is when the command line names none.
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "tui/client/client.h"

namespace dorv::client {

std::string DefaultSocketPath() {
  const char* env = std::getenv("DORV_SOCKET");
  if (env && *env) return env;
  uid_t euid = ::geteuid();
  if (euid == 0) return "/run/dorv.sock";
  return fmt::format("/tmp/dorv-{}.sock", euid);
}

}  // namespace dorv::client
