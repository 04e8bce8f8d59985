// humanSize thresholds and rounding; visible() on control characters and broken UTF-8.
#include "tui/ui/util.h"

#include <gtest/gtest.h>

namespace dorv::ui {
namespace {

// Each row pairs a byte count with what humanSize must print. Below 1024 it prints whole bytes
// with a B. From 1024 up it divides by 1024 per step and prints one decimal, so 1048575 stays
// "1024.0K" and is not rounded up to M. Past T the number simply grows in T. Negative counts,
// INT64_MIN included, print as raw bytes.
TEST(HumanSize, Table) {
  constexpr int64_t K = 1024;
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0K"},
      {1536, "1.5K"},
      {1048575, "1024.0K"},
      {K * K, "1.0M"},
      {3 * K * K * K / 2, "1.5G"},
      {5 * K * K * K * K, "5.0T"},
      {K * K * K * K * K, "1024.0T"},
      {INT64_MAX, "8388608.0T"},
      {-2048, "-2048B"},
      {INT64_MIN, "-9223372036854775808B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanSize(n), want) << n;
}

TEST(Visible, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/var/log/app.log", "/var/log/app.log"},
      {"back\\slash", "back\\slash"},
      {"caf\u00e9 日本 \U0001F600", "caf\u00e9 日本 \U0001F600"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1f\x7f", "\\x1f\\x7f"},
      {"\u0085\u009b2J\u00a0", "\\x85\\x9b2J\u00a0"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"ab\xc3", "ab\\xc3"},
      {"\xc0\xaf", "\\xc0\\xaf"},            // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"\xe6\x97x", "\\xe6\\x97x"},          // cut short
      // bidirectional controls, which could reorder what is drawn after a name
      {"evil\u202egol.exe", "evil\\u202egol.exe"},
      {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
      {"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
      {"\u200d\u2065\u2070", "\u200d\u2065\u2070"},  // neighbours that reorder nothing
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(visible(in), want) << in;
}

}  // namespace
}  // namespace dorv::ui
