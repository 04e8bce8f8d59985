// Integer and duration syntax of option values, boundaries included.
#include <gtest/gtest.h>

#include "tui/go_parse.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;

// Turns a result into text so a case can name a value or the kind of error.
std::string show(const std::expected<int64_t, NumError>& r) {
  if (r) return std::to_string(*r);
  return r.error() == NumError::Range ? "range" : "syntax";
}

std::string show(const std::expected<std::chrono::nanoseconds, NumError>& r) {
  if (r) return std::to_string(r->count());
  return r.error() == NumError::Range ? "range" : "syntax";
}

TEST(GoParse, Integers) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"}, {"42", "42"}, {"+42", "42"}, {"-42", "-42"}, {"007", "7"}, {"010", "8"}, {"08", "syntax"},
      {"0x1F", "31"}, {"0X1f", "31"}, {"0o17", "15"}, {"0O17", "15"}, {"0b101", "5"}, {"-0x10", "-16"},
      {"0x", "syntax"}, {"0b", "syntax"}, {"0b2", "syntax"}, {"0xg", "syntax"},
      {"1_000", "1000"}, {"1__000", "syntax"}, {"-1_0", "-10"}, {"0x_1F", "31"}, {"0x1_F", "31"}, {"0_7", "7"}, {"0b1__0", "syntax"},
      {"0x1F_", "syntax"}, {"_1", "syntax"}, {"0x_", "syntax"},
      {"9223372036854775807", "9223372036854775807"}, {"9223372036854775808", "range"},
      {"-9223372036854775808", "-9223372036854775808"}, {"-9223372036854775809", "range"},
      {"18446744073709551616", "range"}, {"99999999999999999999x", "range"},
      {"", "syntax"}, {"-", "syntax"}, {"+-1", "syntax"}, {" 1", "syntax"}, {"1 ", "syntax"}, {"1e3", "syntax"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(show(ParseInt64(in)), want) << in;
}

TEST(GoParse, Durations) {
  const std::pair<const char*, std::string> cases[] = {
      {"0", "0"}, {"-0", "0"}, {"+0", "0"}, {"5s", "5000000000"}, {"500ms", "500000000"},
      {"1m30s", "90000000000"}, {"1.5h", "5400000000000"}, {".5s", "500000000"}, {"1.s", "1000000000"},
      {"-2m", "-120000000000"}, {"+3ns", "3"}, {"1us", "1000"}, {"1\xC2\xB5s", "1000"}, {"1\xCE\xBCs", "1000"},
      {"1h1m1s1ms1us1ns", "3661001001001"}, {"1.0000000001s", "1000000000"},
      {"9223372036854775807ns", "9223372036854775807"}, {"9223372036854775808ns", "syntax"},
      {"-9223372036854775808ns", "-9223372036854775808"}, {"2562048h", "syntax"},
      {"", "syntax"}, {"5", "syntax"}, {"s", "syntax"}, {".s", "syntax"}, {"5x", "syntax"}, {"5S", "syntax"},
      {"1d", "syntax"}, {"5s ", "syntax"}, {"- 5s", "syntax"}, {"00", "syntax"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(show(ParseDuration(in)), want) << in;
}

}  // namespace
}  // namespace dorv
