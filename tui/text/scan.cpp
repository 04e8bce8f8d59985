// Escape-sequence and UTF-8 character scanning for terminal text.
#include "tui/text/scan.h"

#include <utf8proc.h>

namespace dorv::text {

namespace {
constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
}  // namespace

std::size_t EscapeLength(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if (i + 1 >= n) return 1;
  const char kind = s[i + 1];
  if (kind == '[') {
    std::size_t j = i + 2;
    while (j < n) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c >= 0x40 && c <= 0x7e) return j + 1 - i;
      // Parameter and intermediate bytes only; anything else means the sequence was broken
      // off, and the byte belongs to the text again.
      if (c < 0x20 || c > 0x3f) return j - i;
      ++j;
    }
    return n - i;
  }
  if (kind == ']') {
    std::size_t j = i + 2;
    while (j < n) {
      if (s[j] == kBel) return j + 1 - i;
      if (s[j] == kEsc) return (j + 1 < n && s[j + 1] == '\\') ? j + 2 - i : j - i;
      ++j;
    }
    return n - i;
  }
  // ESC followed by a control byte, ESC or a non-ASCII byte is cut off: a terminal starts over.
  const auto next = static_cast<unsigned char>(kind);
  return (next >= 0x20 && next < 0x7f) ? 2 : 1;
}

bool IsCompleteEscape(std::string_view seq) {
  if (seq.size() < 2 || seq[0] != kEsc) return false;
  if (seq[1] == '[') {
    if (seq.size() < 3) return false;
    const auto last = static_cast<unsigned char>(seq.back());
    return last >= 0x40 && last <= 0x7e;
  }
  if (seq[1] == ']') return seq.back() == kBel || (seq.size() >= 4 && seq.substr(seq.size() - 2) == "\x1b\\");
  return seq.size() == 2;
}

std::string DropBrokenEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto next = s.find(kEsc, i);
    if (next == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, next - i));
    const std::size_t len = EscapeLength(s, next);
    const std::string_view seq = s.substr(next, len);
    if (IsCompleteEscape(seq)) out.append(seq);
    i = next + len;
  }
  return out;
}

Glyph NextGlyph(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, (c >= 0x20 && c != 0x7f) ? 1 : 0};
  utf8proc_int32_t cp = 0;
  const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (len <= 0) return {1, 1};
  return {static_cast<std::size_t>(len), utf8proc_charwidth(cp)};
}

bool IsSgr(std::string_view seq) {
  return seq.size() >= 3 && seq[0] == kEsc && seq[1] == '[' && seq.back() == 'm';
}

bool IsReset(std::string_view seq) { return seq == "\x1b[m" || seq == "\x1b[0m"; }

}  // namespace dorv::text
