// The connection server: accepts, checks peers, reads request lines and answers them.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "ravir/server/access.h"
#include "ravir/unique_fd.h"

namespace ravir {

struct ServerOptions {
  AccessPolicy access;
  // Threads answering one-shot requests; a scan itself uses two more cores' worth of threads.
  int workers = 8;
  // Connections waiting for or being answered, streams not counted.
  size_t max_connections = 4096;
  size_t max_streams = 256;
  // A client must send its whole request line within this time.
  std::chrono::milliseconds request_timeout{5000};
  // Writing a reply to a client that does not read gives up after this time.
  std::chrono::milliseconds reply_timeout{5000};
};

// Serves on listen_fd (non-blocking, listening) until stop_fd becomes readable. Then it stops
// accepting, closes connections still sending their request, lets requests in progress finish,
// calls StopAllStreams and waits for every stream thread, and returns.
//
// Design: one thread owns an epoll set with the listening socket and every connection that is
// still sending its request line; reads are non-blocking and each connection carries a deadline,
// so a silent client costs one idle entry and delays nobody. A complete line goes to a fixed pool
// of workers (one-shot requests) or to a thread of its own (STREAM, which may last for hours).
std::expected<void, std::string> Serve(UniqueFd listen_fd, int stop_fd, const ServerOptions& options);

}  // namespace ravir
