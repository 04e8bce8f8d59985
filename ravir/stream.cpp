// STREAM until tracing lands: every request gets an "error" line.
#include "ravir/stream.h"

#include <unistd.h>

#include <string_view>

namespace ravir {

void ServeStream(int conn_fd, int, int) {
  constexpr std::string_view reply =
      "{\"type\":\"error\",\"ok\":false,\"message\":\"this ravir does not support STREAM yet\"}\n";
  (void)!write(conn_fd, reply.data(), reply.size());
  close(conn_fd);
}

void StopAllStreams() {}

}  // namespace ravir
