// Byte counts as short texts, and daemon text made safe to draw.
#include "tui/ui/util.h"

#include <array>

#include <fmt/printf.h>

#include <utf8proc.h>

namespace dorv::ui {

std::string humanSize(int64_t n) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "K", "M", "G", "T"};
  double f = static_cast<double>(n);
  std::size_t unit = 0;
  while (!(f < 1024) && unit + 1 < kUnits.size()) {
    f /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::sprintf("%.0f%s", f, kUnits[unit]) : fmt::sprintf("%.1f%s", f, kUnits[unit]);
}

namespace {

void appendHex(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const char esc[4] = {'\\', 'x', kDigits[(value >> 4) & 0xf], kDigits[value & 0xf]};
  out.append(esc, 4);
}

void appendRune(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const char esc[6] = {'\\', 'u', kDigits[(value >> 12) & 0xf], kDigits[(value >> 8) & 0xf],
                       kDigits[(value >> 4) & 0xf], kDigits[value & 0xf]};
  out.append(esc, 6);
}

bool plainAscii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Marks, embeddings, overrides and isolates of bidirectional text: a terminal that honours them
// would draw what follows a name in another order, so a file name could disguise itself.
bool bidiControl(utf8proc_int32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string visible(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && plainAscii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendHex(out, c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                      static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {
      appendHex(out, c);
      ++i;
    } else if (cp <= 0x9f) {
      // C1 controls: a terminal may read U+009B as the start of a control sequence.
      appendHex(out, static_cast<unsigned>(cp));
      i += static_cast<std::size_t>(len);
    } else if (bidiControl(cp)) {
      appendRune(out, static_cast<unsigned>(cp));
      i += static_cast<std::size_t>(len);
    } else {
      out.append(s.data() + i, static_cast<std::size_t>(len));
      i += static_cast<std::size_t>(len);
    }
  }
  return out;
}

}  // namespace dorv::ui
