// Escape-sequence and grapheme-cluster scanning for terminal text.
#include "tui/text/scan.h"

#include <utf8proc.h>

namespace dorv::text {

namespace {
constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool IsRegionalIndicator(utf8proc_int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// The well-formed UTF-8 character at p (no overlongs, surrogates or values past U+10FFFF): its
// length, or 0 when there is none. Inline, as it runs once or twice per character drawn.
inline std::size_t DecodeUtf8(const unsigned char* p, std::size_t avail, utf8proc_int32_t& cp) {
  const unsigned char c = p[0];
  const auto cont = [&](std::size_t at) { return at < avail && (p[at] & 0xC0) == 0x80; };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = ((c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    cp = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}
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

Glyph NextCluster(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return {1, 0};  // controls always stand alone
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  utf8proc_int32_t first = 0;
  const std::size_t len = DecodeUtf8(bytes + i, n - i, first);
  if (len == 0) return {1, 1};
  const utf8proc_property_t* first_prop = utf8proc_get_property(first);
  const int first_cells = first_prop->charwidth;
  std::size_t end = i + len;
  // Nothing that joins a cluster is ASCII, so one ends before an ASCII byte, unless its first
  // character is one that joins what follows it (a prepended mark).
  if (end >= n ||
      (static_cast<unsigned char>(s[end]) < 0x80 && first_prop->boundclass != UTF8PROC_BOUNDCLASS_PREPEND)) {
    return {end - i, first_cells};
  }
  bool emoji = false;
  int regional = IsRegionalIndicator(first) ? 1 : 0;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = first;
  int prev_class = first_prop->boundclass;
  while (end < n && static_cast<unsigned char>(s[end]) >= 0x20) {
    utf8proc_int32_t next = 0;
    const std::size_t next_len = DecodeUtf8(bytes + end, n - end, next);
    if (next_len == 0) break;
    const int next_class = utf8proc_get_property(next)->boundclass;
    // Two characters of no special class always part (wide text such as CJK takes this road).
    if (prev_class == UTF8PROC_BOUNDCLASS_OTHER && next_class == UTF8PROC_BOUNDCLASS_OTHER) break;
    if (utf8proc_grapheme_break_stateful(prev, next, &state)) break;
    if (next == 0xFE0F || (next >= 0x1F3FB && next <= 0x1F3FF)) emoji = true;
    if (IsRegionalIndicator(next)) ++regional;
    end += next_len;
    prev = next;
    prev_class = next_class;
  }
  return {end - i, (emoji || regional >= 2) ? 2 : first_cells};
}

bool StartsWithJoiner(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return false;
  utf8proc_int32_t cp = 0;
  if (DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, cp) == 0) return false;
  const int cls = utf8proc_get_property(cp)->boundclass;
  return cls == UTF8PROC_BOUNDCLASS_EXTEND || cls == UTF8PROC_BOUNDCLASS_ZWJ || cls == UTF8PROC_BOUNDCLASS_SPACINGMARK ||
         cls == UTF8PROC_BOUNDCLASS_E_MODIFIER;
}

bool IsSgr(std::string_view seq) {
  return seq.size() >= 3 && seq[0] == kEsc && seq[1] == '[' && seq.back() == 'm';
}

bool IsReset(std::string_view seq) { return seq == "\x1b[m" || seq == "\x1b[0m"; }

}  // namespace dorv::text
