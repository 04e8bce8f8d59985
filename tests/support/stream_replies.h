// Reading what a STREAM sends: reply lines, their decoded bytes, and the BPF hook's links.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

std::string Base64Decode(std::string_view text);

struct Reply {
  std::string type;
  std::string message;
  int64_t tid = 0, ret = 0, captured = 0, count = 0;
  bool is_writev = false;
  std::string data;  // decoded data_b64
  std::string raw;
};

// Reads reply lines from a socket.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}
  // The next line, or nullopt at the end of the stream or after `limit`.
  std::optional<Reply> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next line whose type is not "dropped" (those are counted in dropped()).
  std::optional<Reply> NextNotDropped(std::chrono::milliseconds limit = std::chrono::seconds(10));
  int64_t dropped() const { return dropped_; }

 private:
  int fd_;
  std::string buf_;
  int64_t dropped_ = 0;
};

// Raw tracepoint links held by process pid (the BPF stream hook's, while attached).
int RawTracepointLinks(pid_t pid);

}  // namespace test_support
