// Base64 decoding with the partial rule, and the quoting of traced bytes for the stream screen.
#include "tui/ui/quote.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <utf8proc.h>

namespace dorv::ui {
namespace {

constexpr uint8_t kBad = 0xff;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr auto kDecode = makeDecodeTable();

// Decodes one four-character group; returns how many bytes it gives (1-3), or 0 when the group
// is not valid.
int decodeGroup(std::string_view g, std::array<char, 3>& out) {
  uint8_t v[4];
  int data = 4;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(g[i]);
    if (c == '=') {
      data = i;
      break;
    }
    v[i] = kDecode[c];
    if (v[i] == kBad) return 0;
  }
  if (data < 4) {
    if (data < 2) return 0;
    for (int i = data; i < 4; ++i) {
      if (g[i] != '=') return 0;
    }
    for (int i = data; i < 4; ++i) v[i] = 0;
  }
  const uint32_t n = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12) | (uint32_t{v[2]} << 6) | v[3];
  out = {static_cast<char>(n >> 16), static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
  return data - 1;
}

// Length of the valid UTF-8 sequence at the start of s and its code point; 0 when the first
// byte does not begin one (overlong forms, surrogates and values above U+10FFFF included).
int decodeRune(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int len;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < static_cast<std::size_t>(len)) return 0;
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  return len;
}

bool printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string decodeBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::array<char, 3> bytes;
  for (std::size_t i = 0; i + 4 <= in.size(); i += 4) {
    const int n = decodeGroup(in.substr(i, 4), bytes);
    if (n == 0) break;
    out.append(bytes.data(), static_cast<std::size_t>(n));
    // Padding ends the data: anything after a padded group is a fault, the group itself is whole.
    if (n < 3) break;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    char32_t cp = 0;
    const int len = decodeRune(s, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (printable(cp)) {
          out.append(s.substr(0, static_cast<std::size_t>(len)));
        } else if (cp <= 0xffff) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    s.remove_prefix(static_cast<std::size_t>(len));
  }
  out += '"';
  return out;
}

}  // namespace dorv::ui
