// The request grammar: what is accepted exactly, and what each malformed line is told.
#include "ravir/server/request.h"

#include <gtest/gtest.h>

namespace ravir {
namespace {

TEST(ParseRequest, AcceptsTheGrammar) {
  struct Case {
    std::string_view line;
    Request want;
  };
  // Numbers after the verb fill the min, pid and fd positions as in the usage strings, and unused
  // ones stay 0: TRUNCATE 4242 7 gives pid 4242 and fd 7 with min 0. One trailing \r is dropped,
  // SCAN's min spans the full int64 range, and SCAN accepts pid 0.
  const Case cases[] = {
      {"PING", {Verb::kPing}},
      {"PING\r", {Verb::kPing}},
      {"SCAN 0 0", {Verb::kScan, 0, 0, 0}},
      {"SCAN 1048576 4242", {Verb::kScan, 1048576, 4242, 0}},
      {"SCAN -1 0", {Verb::kScan, -1, 0, 0}},
      {"SCAN 9223372036854775807 0", {Verb::kScan, INT64_MAX, 0, 0}},
      {"SCAN -9223372036854775808 0", {Verb::kScan, INT64_MIN, 0, 0}},
      {"TRUNCATE 4242 7", {Verb::kTruncate, 0, 4242, 7}},
      {"TRUNCATE 1 0", {Verb::kTruncate, 0, 1, 0}},
      {"HUP 2147483647", {Verb::kHup, 0, 2147483647, 0}},
      {"KILL 9", {Verb::kKill, 0, 9, 0}},
      {"STREAM 4321 2147483647", {Verb::kStream, 0, 4321, 2147483647}},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseRequest(c.line);
    ASSERT_TRUE(parsed.request) << c.line << ": " << parsed.error;
    EXPECT_EQ(*parsed.request, c.want) << c.line;
    // FormatRequest yields the line without \r, so re-adding the \r must give back the exact
    // input; each accepted line is therefore already in canonical form.
    EXPECT_EQ(FormatRequest(*parsed.request) + (c.line.ends_with('\r') ? "\r" : ""), c.line);
  }
}

TEST(ParseRequest, SaysWhatIsWrong) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Only one trailing \r is stripped before the empty check, so "\r" is empty but "PING\r\r" has
  // the verb "PING\r". Only single spaces separate words, so a tab stays inside a word. Verbs are
  // case sensitive, and the argument count is checked before any value is parsed.
  const Case cases[] = {
      {"", "empty request"},
      {"\r", "empty request"},
      {"ping", "unknown request \"ping\" (expected PING, SCAN, TRUNCATE, HUP, KILL or STREAM, in capitals)"},
      {"LIST 1", "unknown request \"LIST\" (expected PING, SCAN, TRUNCATE, HUP, KILL or STREAM, in capitals)"},
      {"PING 1", "PING takes 0 arguments, got 1 (usage: PING)"},
      {"SCAN 0", "SCAN takes 2 arguments, got 1 (usage: SCAN <min> <pid>)"},
      {"SCAN 0 0 0", "SCAN takes 2 arguments, got 3 (usage: SCAN <min> <pid>)"},
      {"HUP", "HUP takes 1 argument, got 0 (usage: HUP <pid>)"},
      {"TRUNCATE 5", "TRUNCATE takes 2 arguments, got 1 (usage: TRUNCATE <pid> <fd>)"},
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
  // Numbers are plain decimal, with no plus sign, leading zero or -0. A sign problem gets its own
  // message before the range check: "SCAN 0 -1" says not negative, while the huge KILL pid reports
  // the range 1 to 2147483647. SCAN's pid may be 0, but the other verbs need at least 1.
  for (const auto& c : cases) {
    const auto parsed = ParseRequest(c.line);
    // Lines over 256 bytes fail before parsing. An unknown verb is quoted raw up to 40 bytes and
    // then "...", as the 108-byte "UNKNOWN-" case shows. PrintToString shows control bytes escaped
    // in failures.
    EXPECT_FALSE(parsed.request) << ::testing::PrintToString(c.line);
    EXPECT_EQ(parsed.error, c.error) << ::testing::PrintToString(c.line);
  }
}

}  // namespace
}  // namespace ravir
