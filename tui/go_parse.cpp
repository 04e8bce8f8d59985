// Integer and duration parsing, digit by digit, with Go's syntax and overflow rules (a value that
// does not fit is an error, never wrapped).
#include "tui/go_parse.h"

#include <array>
#include <optional>
#include <utility>

namespace dorv {
namespace {

// Setting bit 0x20 lowers ASCII capitals and leaves digits unchanged. Callers compare the result
// only with lowercase letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores must separate digits, and the number must carry a base prefix to have any.
bool underscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' at the start, '0' for a digit or a base prefix,
  // '_' for an underscore, '!' for anything else. With this, "1_000" and "0x_1F" pass while "_1",
  // "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::expected<uint64_t, NumError> parseUint64(std::string_view s) {
  if (s.empty()) return std::unexpected(NumError::Syntax);
  std::string_view s0 = s;
  unsigned base = 10;
  // A prefix counts only when digits follow it. So "0x" alone falls to octal, where 'x' (digit
  // value 33) fails as Syntax, and "0" alone parses as octal zero.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = UINT64_MAX;
  // Any n at or above cutoff would overflow in n * base. For base 10 the cutoff is
  // 1844674407370955162.
  const uint64_t cutoff = maxVal / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::unexpected(NumError::Syntax);
    }
    if (d >= base) return std::unexpected(NumError::Syntax);
    if (n >= cutoff) return std::unexpected(NumError::Range);
    n *= base;
    uint64_t n1 = n + d;
    // The addition can still wrap, as when n * 10 is 18446744073709551610 and d is 6; the wrap
    // shows as n1 < n.
    if (n1 < n) return std::unexpected(NumError::Range);
    n = n1;
  }
  // Underscores are skipped while digits are read. Their placement is checked afterwards against
  // the whole text, prefix included.
  if (underscores && !underscoreOK(s0)) return std::unexpected(NumError::Syntax);
  return n;
}

// 1<<63 is the magnitude of INT64_MIN, the largest magnitude either sign can reach.
constexpr uint64_t kTop = uint64_t{1} << 63;

// Leading decimal digits; Range when they overflow 1<<63.
std::expected<std::pair<uint64_t, std::string_view>, NumError> leadingInt(std::string_view s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // The guard comes before the multiply, so x * 10 cannot wrap. Exactly 1<<63 is still accepted.
    if (x > kTop / 10) return std::unexpected(NumError::Range);
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kTop) return std::unexpected(NumError::Range);
  }
  return std::pair{x, s.substr(i)};
}

struct Fraction {
  uint64_t x = 0;
  double scale = 1;
  std::string_view rest;
};

// Leading fraction digits; digits past what 63 bits hold are dropped, not an error.
Fraction leadingFraction(std::string_view s) {
  Fraction f;
  size_t i = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Once digits are dropped, scale stops growing with them, so later digits are read but
    // ignored.
    if (overflow) continue;
    if (f.x > (kTop - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f.x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kTop) {
      overflow = true;
      continue;
    }
    f.x = y;
    f.scale *= 10;
  }
  f.rest = s.substr(i);
  return f;
}

std::optional<uint64_t> unitNanos(std::string_view u) {
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 8> kUnits{{
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  for (auto& [name, ns] : kUnits) {
    // The match is exact and case-sensitive: "S" or "sec" finds nothing.
    if (name == u) return ns;
  }
  return std::nullopt;
}

}  // namespace

std::expected<int64_t, NumError> ParseInt64(std::string_view s) {
  if (s.empty()) return std::unexpected(NumError::Syntax);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = parseUint64(s);
  if (!un) return std::unexpected(un.error());
  // The largest positive value is 9223372036854775807. A negative magnitude may be exactly 1<<63,
  // which the wrap below turns into INT64_MIN.
  if (!neg && *un >= kTop) return std::unexpected(NumError::Range);
  if (neg && *un > kTop) return std::unexpected(NumError::Range);
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

std::expected<std::chrono::nanoseconds, NumError> ParseDuration(std::string_view s) {
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "-0" and "+0" also land here. "00" does not, and fails later for want of a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::unexpected(NumError::Syntax);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::unexpected(NumError::Syntax);
    size_t before = s.size();
    auto lead = leadingInt(s);
    // Overflow in the whole part is reported as Syntax, like every other failure of this function.
    if (!lead) return std::unexpected(NumError::Syntax);
    uint64_t v = lead->first;
    s = lead->second;
    bool pre = before != s.size();
    bool post = false;
    Fraction f;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl = s.size();
      f = leadingFraction(s);
      s = f.rest;
      post = pl != s.size();
    }
    // "5.s" and ".5s" both pass, but ".s" fails.
    if (!pre && !post) return std::unexpected(NumError::Syntax);
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    if (i == 0) return std::unexpected(NumError::Syntax);
    auto unit = unitNanos(s.substr(0, i));
    s.remove_prefix(i);
    if (!unit) return std::unexpected(NumError::Syntax);
    if (v > kTop / *unit) return std::unexpected(NumError::Syntax);
    v *= *unit;
    if (f.x > 0) {
      // For "1.5h": v is 3600000000000, f.x is 5 and scale is 10. The fraction adds 5 *
      // (3600000000000 / 10) = 1800000000000, for 5400000000000 ns in all, truncated from a
      // double.
      v += static_cast<uint64_t>(static_cast<double>(f.x) * (static_cast<double>(*unit) / f.scale));
      if (v > kTop) return std::unexpected(NumError::Syntax);
    }
    d += v;
    // The sum may reach exactly 1<<63 here. The sign decides below whether that fits.
    if (d > kTop) return std::unexpected(NumError::Syntax);
  }
  // The sign applies to the whole sum, so "-1h30m" is minus ninety minutes, and 1<<63 becomes
  // INT64_MIN.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kTop - 1) return std::unexpected(NumError::Syntax);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace dorv
