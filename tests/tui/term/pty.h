// A pseudo-terminal pair for tests, and reading what a program writes to it with a time limit.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tui/term/unique_fd.h"

namespace dorv::term::testing {

struct Pty {
  UniqueFd master;
  UniqueFd slave;

  static Pty Open(int cols, int rows) {
    int m = -1, s = -1;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    Pty p;
    p.master.Reset(m);
    p.slave.Reset(s);
    return p;
  }

  void Resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master.Get(), TIOCSWINSZ, &ws);
  }

  void Type(std::string_view keys) { WriteAll(master.Get(), keys); }

  // Appends what arrives on the master to `out` until `needle` is in it (true) or time is up.
  bool ReadUntil(std::string& out, std::string_view needle,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{master.Get(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ReadSome(master.Get(), buf, sizeof buf);
      if (n <= 0) return out.find(needle) != std::string::npos;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whatever arrives within `limit`, appended to `out`.
  void Drain(std::string& out, std::chrono::milliseconds limit) {
    ReadUntil(out, std::string_view("\x01\x02\x03never"), limit);
  }
};

}  // namespace dorv::term::testing
