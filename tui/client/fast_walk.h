// The one-pass walk for reply lines of the daemon's usual shape, and the small text helpers
// it shares with the DOM decoding.
#pragma once

#include <cstddef>
#include <string_view>

#include "tui/client/client.h"

namespace dorv::client::detail {

// A key equal to want (lower case) when ASCII letters are folded.
inline bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence (no overlongs, surrogates or values past U+10FFFF)
// that starts s, which holds avail bytes; 0 if none does.
inline size_t utf8SequenceLength(const unsigned char* s, size_t avail) {
  auto cont = [&](size_t at) { return at < avail && (s[at] & 0xC0) == 0x80; };
  unsigned char c = s[0];
  unsigned char c1 = avail > 1 ? s[1] : 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    bool ok1 = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F) : cont(1);
    return (ok1 && cont(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    bool ok1 = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F) : cont(1);
    return (ok1 && cont(2) && cont(3)) ? 4 : 0;
  }
  return 0;
}

// Both records of one line at once; false: the DOM decides. The records may be half filled then.
// buf[len] must be a NUL with fifteen readable bytes after it.
bool walkFast(const char* buf, size_t len, envelope& e, HiddenEntry& h);

}  // namespace dorv::client::detail
