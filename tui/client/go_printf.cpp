// The printf-style formatter behind errf: fmt's printf for numbers, plain text for %v, quoting for %q.
#include "tui/client/go_printf.h"

#include <cstring>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "tui/client/go_quote.h"

namespace dorv::client {
namespace {

// Maps the variant's index to its kind name in the order PrintfArg lists them (int64_t, uint64_t,
// double, bool, std::string); index 4 falls to the default.
std::string kindOf(const PrintfArg& a) {
  switch (a.index()) {
    case 0: return "int64";
    case 1: return "uint64";
    case 2: return "float64";
    case 3: return "bool";
    default: return "string";
  }
}

// Strings pass through as they are, bools become "true" or "false", and numbers take fmt's default
// "{}" form, so 2.5 gives "2.5".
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

// A verb that does not fit its argument names both in the text, so %d given the string "x" gives
// "%!d(string=x)".
std::string badVerb(char verb, const PrintfArg& a) {
  return fmt::format("%!{}({}={})", verb, kindOf(a), plainText(a));
}

// Runs fmt's printf on one conversion; a mismatch comes back as "%!verb(kind=value)", so a bad
// format shows in the message instead of throwing.
template <typename T>
std::string one(const std::string& conversion, char verb, const T& v, const PrintfArg& a) {
  try {
    return fmt::sprintf(conversion, v);
  } catch (const std::exception&) {
    return badVerb(verb, a);
  }
}

// Rebuilds a printf conversion from the flags, width and precision text between '%' and the verb,
// so "-5" and 'd' give "%-5d", then picks by verb and by the argument's kind.
std::string convert(std::string_view flagsWidth, char verb, const PrintfArg& a) {
  std::string conversion;
  conversion.reserve(flagsWidth.size() + 2);
  conversion.push_back('%');
  conversion.append(flagsWidth.data(), flagsWidth.size());
  switch (verb) {
    case 'v':
      // %v on an integer goes through %d, so its flags and width still apply; on a double they are
      // dropped and fmt's shortest form is used.
      if (a.index() == 0 || a.index() == 1) return convert(flagsWidth, 'd', a);
      if (a.index() == 2) return fmt::format("{}", std::get<double>(a));
      return one(conversion + "s", verb, plainText(a), a);
    case 's':
      if (a.index() != 4) return badVerb(verb, a);
      return one(conversion + "s", verb, std::get<std::string>(a), a);
    case 'q':
      if (a.index() != 4) return badVerb(verb, a);
      // %q ignores flags and width and writes the whole quoted form.
      return GoQuote(std::get<std::string>(a));
    case 'd': case 'x': case 'X': case 'o': case 'c':
      if (a.index() == 0) return one(conversion + verb, verb, std::get<int64_t>(a), a);
      if (a.index() == 1) return one(conversion + verb, verb, std::get<uint64_t>(a), a);
      return badVerb(verb, a);
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
      if (a.index() == 2) return one(conversion + verb, verb, std::get<double>(a), a);
      return badVerb(verb, a);
    case 't':
      if (a.index() == 3) return plainText(a);
      return badVerb(verb, a);
    default:
      return badVerb(verb, a);
  }
}

}  // namespace

// Walks the format once; next counts the arguments used, one per verb other than %%, and arguments
// left over are ignored.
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
    // start marks the byte after '%'; flags, width digits, then an optional dot and precision are
    // skipped, and the next byte is the verb, so for "%08.3f" the scan stops at 'f'.
    size_t start = ++i;
    while (i < format.size() && std::string_view("-+# 0").find(format[i]) != std::string_view::npos) ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    if (i < format.size() && format[i] == '.') {
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    }
    // A format that ends inside a conversion, such as "50%", writes "%!(NOVERB)" and stops.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // "%%" writes one percent sign and uses no argument; any flags before it, as in "%5%", are
    // dropped.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    // i is already past the verb, so the text from start to i - 1 is everything between '%' and
    // the verb.
    out += convert(format.substr(start, i - 1 - start), verb, args[next++]);
  }
  return out;
}

std::string GoDuration(std::chrono::nanoseconds d) {
  // Written backwards into a fixed buffer: the smallest unit first, each larger one before it.
  char buf[32];
  // The longest text, for the most negative int64, is "-2562047h47m16.854775808s", 25 bytes, so 32
  // always holds it.
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // The magnitude is taken in unsigned arithmetic, so the most negative int64 becomes 2^63 without
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  auto putInt = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  // Puts the prec lowest digits of v as a fraction without trailing zeros; returns v / 10^prec.
  auto putFrac = [&](uint64_t v, int prec) {
    // print turns on at the first nonzero digit from the low end, so trailing zeros are skipped
    // but inner ones kept: 1500000 with prec 6 writes ".5" and returns 1, giving "1.5ms".
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  // Below one second a single unit is used: 'n' below 1000 with no fraction, the next unit below
  // 1e6 with three fraction digits, and 'm' above that with six.
  if (u < 1'000'000'000ULL) {
    buf[--w] = 's';
    if (u == 0) return "0s";
    int prec = 0;
    if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // This range's unit takes two bytes, so w moves back by two before the copy.
      w -= 2;
      std::memcpy(buf + w, "\xC2\xB5", 2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    putInt(putFrac(u, prec));
  } else {
    // From one second up, the nanoseconds become a nine-digit fraction of seconds, then seconds
    // and minutes are taken modulo 60; 90e9 ns leaves 90 seconds, writes "30s", then 1 minute
    // gives "1m30s", and the hour is written only when minutes overflow.
    buf[--w] = 's';
    u = putFrac(u, 9);
    putInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      putInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        putInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace dorv::client
