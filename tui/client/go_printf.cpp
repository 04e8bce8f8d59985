// The printf-style formatter behind errf: fmt's printf for numbers, the platform's rules for %v and %q.
#include "tui/client/go_printf.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "tui/client/go_quote.h"

namespace dorv::client {
namespace {

std::string kindOf(const PrintfArg& a) {
  switch (a.index()) {
    case 0: return "int64";
    case 1: return "uint64";
    case 2: return "float64";
    case 3: return "bool";
    default: return "string";
  }
}

std::string plainText(const PrintfArg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      a);
}

std::string badVerb(char verb, const PrintfArg& a) {
  return fmt::format("%!{}({}={})", verb, kindOf(a), plainText(a));
}

// Runs fmt's printf on one conversion; a mismatch comes back as the platform's bad-verb text.
template <typename T>
std::string one(const std::string& spec, char verb, const T& v, const PrintfArg& a) {
  try {
    return fmt::sprintf(spec, v);
  } catch (const std::exception&) {
    return badVerb(verb, a);
  }
}

std::string convert(std::string_view flagsWidth, char verb, const PrintfArg& a) {
  std::string spec = "%" + std::string(flagsWidth);
  switch (verb) {
    case 'v':
      if (a.index() == 0 || a.index() == 1) return convert(flagsWidth, 'd', a);
      if (a.index() == 2) return fmt::format("{}", std::get<double>(a));
      return one(spec + "s", verb, plainText(a), a);
    case 's':
      if (a.index() != 4) return badVerb(verb, a);
      return one(spec + "s", verb, std::get<std::string>(a), a);
    case 'q':
      if (a.index() != 4) return badVerb(verb, a);
      return GoQuote(std::get<std::string>(a));
    case 'd': case 'x': case 'X': case 'o': case 'c':
      if (a.index() == 0) return one(spec + verb, verb, std::get<int64_t>(a), a);
      if (a.index() == 1) return one(spec + verb, verb, std::get<uint64_t>(a), a);
      return badVerb(verb, a);
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
      if (a.index() == 2) return one(spec + verb, verb, std::get<double>(a), a);
      return badVerb(verb, a);
    case 't':
      if (a.index() == 3) return plainText(a);
      return badVerb(verb, a);
    default:
      return badVerb(verb, a);
  }
}

}  // namespace

std::string GoSprintf(std::string_view format, std::span<const PrintfArg> args) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t start = ++i;
    while (i < format.size() && std::string_view("-+# 0").find(format[i]) != std::string_view::npos) ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    if (i < format.size() && format[i] == '.') {
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    out += convert(format.substr(start, i - 1 - start), verb, args[next++]);
  }
  return out;
}

std::string GoDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Fractional digits of u / 10^prec, without trailing zeros.
  auto fraction = [](uint64_t v, int prec) {
    std::string digits;
    bool printed = false;
    for (int k = 0; k < prec; ++k) {
      uint64_t digit = v % 10;
      printed = printed || digit != 0;
      if (printed) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (printed) digits.insert(digits.begin(), '.');
    return std::pair{digits, v};
  };
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    const char* unit = "ns";
    if (u < 1'000ULL) {
      out = fmt::format("{}ns", u);
    } else {
      if (u < 1'000'000ULL) {
        prec = 3;
        unit = "µs";
      } else {
        prec = 6;
        unit = "ms";
      }
      auto [frac, whole] = fraction(u, prec);
      out = fmt::format("{}{}{}", whole, frac, unit);
    }
  } else {
    auto [frac, secs] = fraction(u, 9);
    uint64_t h = secs / 3600;
    uint64_t m = (secs / 60) % 60;
    uint64_t s = secs % 60;
    if (h > 0) {
      out = fmt::format("{}h{}m{}{}s", h, m, s, frac);
    } else if (m > 0) {
      out = fmt::format("{}m{}{}s", m, s, frac);
    } else {
      out = fmt::format("{}{}s", s, frac);
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace dorv::client
