// The request grammar: what is accepted exactly, and what each malformed line is told.
#include "ravir/server/request.h"

#include <gtest/gtest.h>

namespace ravir {
namespace {

// Builds a Request with every field set, so each case names only what it needs. The arguments run
// min_size, pid, fd, file_id, start_time, which is why a SCAN's pid sits in the third slot.
Request R(Verb verb, int64_t min_size = 0, int pid = 0, int fd = 0,
          std::optional<std::string> file_id = std::nullopt,
          std::optional<uint64_t> start_time = std::nullopt) {
  Request r;
  r.verb = verb;
  r.min_size = min_size;
  r.pid = pid;
  r.fd = fd;
  r.file_id = std::move(file_id);
  r.start_time = start_time;
  return r;
}

TEST(ParseRequest, AcceptsTheGrammar) {
  struct Case {
    std::string line;
    Request want;
  };
  // The accepted lines reach the signed 64-bit limits for min, 2147483647 for pid and fd, and
  // UINT64_MAX for start_time. They also cover TRUNCATE's optional file_id and start_time pair,
  // which may be a 64-byte file_id or "~", and the optional start_time on HUP and KILL.
  const Case cases[] = {
      {"PING", R(Verb::kPing)},
      {"PING\r", R(Verb::kPing)},
      {"SCAN 0 0", R(Verb::kScan, 0, 0, 0)},
      {"SCAN 1048576 4242", R(Verb::kScan, 1048576, 4242, 0)},
      {"SCAN -1 0", R(Verb::kScan, -1, 0, 0)},
      {"SCAN 9223372036854775807 0", R(Verb::kScan, INT64_MAX, 0, 0)},
      {"SCAN -9223372036854775808 0", R(Verb::kScan, INT64_MIN, 0, 0)},
      {"TRUNCATE 4242 7", R(Verb::kTruncate, 0, 4242, 7)},
      {"TRUNCATE 1 0", R(Verb::kTruncate, 0, 1, 0)},
      {"HUP 2147483647", R(Verb::kHup, 0, 2147483647, 0)},
      {"KILL 9", R(Verb::kKill, 0, 9, 0)},
      {"STREAM 4321 2147483647", R(Verb::kStream, 0, 4321, 2147483647)},
      {"TRUNCATE 4242 50 8.1:131074:b1700000000.5 81234", R(Verb::kTruncate, 0, 4242, 50, "8.1:131074:b1700000000.5", 81234)},
      {"TRUNCATE 4242 50 ~ 0", R(Verb::kTruncate, 0, 4242, 50, "~", 0)},
      {"TRUNCATE 1 0 " + std::string(64, '!') + " 18446744073709551615", R(Verb::kTruncate, 0, 1, 0, std::string(64, '!'), UINT64_MAX)},
      {"HUP 4242 81234", R(Verb::kHup, 0, 4242, 0, std::nullopt, 81234)},
      {"KILL 9 1", R(Verb::kKill, 0, 9, 0, std::nullopt, 1)},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseRequest(c.line);
    ASSERT_TRUE(parsed.request) << c.line << ": " << parsed.error;
    EXPECT_EQ(*parsed.request, c.want) << c.line;
    // The round trip must give back the exact line. The parser drops one trailing carriage return,
    // which is added back for the comparison: "PING\r" formats to "PING", and "PING" plus "\r"
    // equals the input.
    EXPECT_EQ(FormatRequest(*parsed.request) + (c.line.ends_with('\r') ? "\r" : ""), c.line);
  }
}

// Every rejected line must yield no request and exactly this message text, including its usage or
// range hint.
TEST(ParseRequest, SaysWhatIsWrong) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Words are split only on single blanks, so "SCAN\t0" is one unknown verb. Only one carriage
  // return is stripped, so "PING\r\r" leaves the verb "PING\r". A negative TRUNCATE pid gets the
  // same message as zero. Ranges differ by field: full int64 for min, 0 to 2147483647 for a SCAN
  // pid, 1 upward for KILL.
  const Case cases[] = {
      {"", "empty request"},
      {"\r", "empty request"},
      {"ping", "unknown request \"ping\" (expected PING, SCAN, TRUNCATE, HUP, KILL or STREAM, in capitals)"},
      {"LIST 1", "unknown request \"LIST\" (expected PING, SCAN, TRUNCATE, HUP, KILL or STREAM, in capitals)"},
      {"PING 1", "PING takes 0 arguments, got 1 (usage: PING)"},
      {"SCAN 0", "SCAN takes 2 arguments, got 1 (usage: SCAN <min> <pid>)"},
      {"SCAN 0 0 0", "SCAN takes 2 arguments, got 3 (usage: SCAN <min> <pid>)"},
      {"HUP", "HUP takes 1 or 2 arguments, got 0 (usage: HUP <pid> [<start_time>])"},
      {"KILL 1 2 3", "KILL takes 1 or 2 arguments, got 3 (usage: KILL <pid> [<start_time>])"},
      {"TRUNCATE 5", "TRUNCATE takes 2 or 4 arguments, got 1 (usage: TRUNCATE <pid> <fd> [<file_id> <start_time>])"},
      {"TRUNCATE 5 3 8.1:9", "TRUNCATE takes 2 or 4 arguments, got 3 (usage: TRUNCATE <pid> <fd> [<file_id> <start_time>])"},
      {"TRUNCATE 5 3 a b c", "TRUNCATE takes 2 or 4 arguments, got 5 (usage: TRUNCATE <pid> <fd> [<file_id> <start_time>])"},
      {"STREAM 5 3 8.1:9 7", "STREAM takes 2 arguments, got 4 (usage: STREAM <pid> <fd>)"},
      {"TRUNCATE 5 3 " + std::string(65, 'i') + " 7", "TRUNCATE: file_id is longer than 64 bytes"},
      {"TRUNCATE 5 3 a\x1b" "b 7", "TRUNCATE: file_id \"a\x1b" "b\" holds a byte that is not printable ASCII"},
      {"TRUNCATE 5 3 caf\xC3\xA9 7", "TRUNCATE: file_id \"caf\xC3\xA9\" holds a byte that is not printable ASCII"},
      {"TRUNCATE 5 3 a\tb 7", "TRUNCATE: file_id \"a\tb\" holds a byte that is not printable ASCII"},
      {"TRUNCATE 5 3 8.1:9 -7", "TRUNCATE: start_time \"-7\" is not an unsigned decimal integer (digits only, no leading zeros)"},
      {"HUP 5 007", "HUP: start_time \"007\" is not an unsigned decimal integer (digits only, no leading zeros)"},
      {"KILL 5 +7", "KILL: start_time \"+7\" is not an unsigned decimal integer (digits only, no leading zeros)"},
      {"KILL 5 18446744073709551616", "KILL: start_time \"18446744073709551616\" is out of range (0 to 18446744073709551615)"},
      {"HUP 0 7", "HUP: pid must be greater than 0"},
      {"SCAN  0 0", "words must be separated by single blanks, with none at either end"},
      {" PING", "words must be separated by single blanks, with none at either end"},
      {"PING ", "words must be separated by single blanks, with none at either end"},
      {"SCAN\t0 0", "unknown request \"SCAN\t0\" (expected PING, SCAN, TRUNCATE, HUP, KILL or STREAM, in capitals)"},
      {"PING\r\r", "unknown request \"PING\r\" (expected PING, SCAN, TRUNCATE, HUP, KILL or STREAM, in capitals)"},
      {"SCAN abc 0", "SCAN: min \"abc\" is not a decimal integer (digits with an optional minus sign, no leading zeros)"},
      {"SCAN 0x10 0", "SCAN: min \"0x10\" is not a decimal integer (digits with an optional minus sign, no leading zeros)"},
      {"SCAN +1 0", "SCAN: min \"+1\" is not a decimal integer (digits with an optional minus sign, no leading zeros)"},
      {"SCAN 007 0", "SCAN: min \"007\" is not a decimal integer (digits with an optional minus sign, no leading zeros)"},
      {"SCAN -0 0", "SCAN: min \"-0\" is not a decimal integer (digits with an optional minus sign, no leading zeros)"},
      {"SCAN 1.5 0", "SCAN: min \"1.5\" is not a decimal integer (digits with an optional minus sign, no leading zeros)"},
      {"SCAN 9223372036854775808 0", "SCAN: min \"9223372036854775808\" is out of range (-9223372036854775808 to 9223372036854775807)"},
      {"SCAN 0 -1", "SCAN: pid must not be negative"},
      {"SCAN 0 2147483648", "SCAN: pid \"2147483648\" is out of range (0 to 2147483647)"},
      {"TRUNCATE 0 3", "TRUNCATE: pid must be greater than 0"},
      {"TRUNCATE -4 3", "TRUNCATE: pid must be greater than 0"},
      {"TRUNCATE 4 -3", "TRUNCATE: fd must not be negative"},
      {"TRUNCATE 4 x", "TRUNCATE: fd \"x\" is not a decimal integer (digits with an optional minus sign, no leading zeros)"},
      {"HUP 0", "HUP: pid must be greater than 0"},
      {"KILL 0", "KILL: pid must be greater than 0"},
      {"KILL 99999999999999999999", "KILL: pid \"99999999999999999999\" is out of range (1 to 2147483647)"},
      {"STREAM 0 1", "STREAM: pid must be greater than 0"},
      {"STREAM 1 2147483648", "STREAM: fd \"2147483648\" is out of range (0 to 2147483647)"},
      {"P\xC3\x8FNG", "unknown request \"P\xC3\x8FNG\" (expected PING, SCAN, TRUNCATE, HUP, KILL or STREAM, in capitals)"},
      {std::string(257, 'A'), "request line too long (more than 256 bytes)"},
      {"UNKNOWN-" + std::string(100, 'x'), "unknown request \"UNKNOWN-" + std::string(32, 'x') + "...\" (expected PING, SCAN, TRUNCATE, HUP, KILL or STREAM, in capitals)"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseRequest(c.line);
    EXPECT_FALSE(parsed.request) << ::testing::PrintToString(c.line);
    EXPECT_EQ(parsed.error, c.error) << ::testing::PrintToString(c.line);
  }
}

}  // namespace
}  // namespace ravir
