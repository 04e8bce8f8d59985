// Talking to a daemon (real or scripted) over its Unix socket, as a test does.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

// A blocking connection to the Unix socket at path; -1 (errno kept) when it failed.
int ConnectTo(const std::string& path);

// True once a connection to the socket is accepted (it is closed again without a byte sent).
bool SocketAccepts(const std::string& path);

// True when the socket answers PING with a pong within limit.
bool AnswersPing(const std::string& path, std::chrono::milliseconds limit);

// Reads from fd until it closes or limit passes.
std::string ReadAll(int fd, int limit_ms = 30000);

// Connects, sends request bytes as they are, reads until the daemon closes; "" when connecting
// failed, with errno kept.
std::string Exchange(const std::string& socket_path, const std::string& request);

// Splits a reply into its lines, without line feeds.
std::vector<std::string> Lines(const std::string& reply);

}  // namespace test_support
