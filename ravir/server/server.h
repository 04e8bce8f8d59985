// The connection server: accepts, checks peers, reads request lines and answers them.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "ravir/server/access.h"
#include "ravir/unique_fd.h"

namespace ravir {

struct ServerOptions {
  AccessPolicy access;
  // Threads answering one-shot requests; a scan itself uses two more cores' worth of threads.
  int workers = 8;
  // Connections waiting for, being answered or taking their reply, streams not counted.
  size_t max_connections = 4096;
  size_t max_streams = 256;
  // A client must send its whole request line within this time.
  std::chrono::milliseconds request_timeout{5000};
  // A client must take its whole reply within this time after the reply is ready; it is dropped
  // when it has not.
  std::chrono::milliseconds reply_timeout{5000};
  // Called on the acceptor thread when SIGHUP arrives on the signal descriptor.
  std::function<void()> on_hangup;
};

// Serves on listen_fd (non-blocking, listening) until a stop signal arrives on signal_fd (a
// signalfd; SIGHUP calls on_hangup and serving goes on). Then it stops accepting, drops every
// connection not yet answered, lets requests in progress finish, calls StopAllStreams, waits
// for every stream thread, and returns the signal that stopped it.
//
// Design: one thread owns an epoll set with the listening socket, every connection still sending
// its request line and every reply the client has not yet taken; all of its reads and writes are
// non-blocking and each connection carries a deadline, so a silent or slow client costs one idle
// entry and delays nobody. A complete line goes to a fixed pool of workers (one-shot requests)
// or to a thread of its own (STREAM, which may last for hours). A worker sends what the socket
// takes at once and hands the rest back to the epoll thread, so no client can hold a worker. A
// long reply (SCAN) is drawn a part at a time from a result shared with every other client of
// the same walk, so a connection holds one part of its reply, never a copy of all of it.
std::expected<int, std::string> Serve(UniqueFd listen_fd, int signal_fd, const ServerOptions& options);

}  // namespace ravir
