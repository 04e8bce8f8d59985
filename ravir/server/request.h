// Parses one request line of the daemon's protocol into a checked request or a reason it is wrong.
#pragma once

// Kept free of <expected>: the fuzz build (clang 14) compiles this header too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravir {

// Longest request line accepted, not counting its line feed.
inline constexpr size_t kMaxRequestLine = 256;

enum class Verb { kPing, kScan, kTruncate, kHup, kKill, kStream };

struct Request {
  Verb verb = Verb::kPing;
  int64_t min_size = 0;  // SCAN only; negative means no minimum
  int pid = 0;           // 0 only for SCAN, where it means every process
  int fd = 0;            // TRUNCATE and STREAM only
  // The identity words TRUNCATE (both), HUP and KILL (start_time) may carry: the open file and
  // the holder as the client's scan showed them. TRUNCATE has both or neither.
  std::optional<std::string> file_id;
  std::optional<uint64_t> start_time;
  bool operator==(const Request&) const = default;
};

struct ParsedRequest {
  std::optional<Request> request;
  std::string error;  // set exactly when request is empty
};

// line is the request without its line feed; one trailing carriage return is tolerated so a
// request typed through a terminal tool works. Integers are canonical decimal only: an optional
// minus sign, no plus sign, no leading zeros, no "-0". Words are separated by single blanks.
// A file_id is 1 to 64 printable ASCII bytes without blanks; a start_time is an unsigned decimal.
ParsedRequest ParseRequest(std::string_view line);

// Back to the canonical text, e.g. "TRUNCATE 4242 7" or "HUP 4242 81234"; used in logs.
std::string FormatRequest(const Request& request);

}  // namespace ravir
