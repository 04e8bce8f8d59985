// Byte-level scanning shared by the width, cutting and styling code: escape sequences and characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorv::text {

// Bytes taken by the escape sequence starting at s[i] (s[i] must be ESC). A CSI runs to its
// final byte; an OSC to BEL or ESC \; otherwise ESC and one printable byte. A lone ESC, or one
// before a control or non-ASCII byte, is one byte. An unterminated sequence runs to the first
// byte that cannot belong to it, or to the end.
std::size_t EscapeLength(std::string_view s, std::size_t i);

// True when the sequence is whole: a CSI with its final byte, an OSC with its terminator, or
// ESC and one printable byte. A broken one would swallow whatever text is appended after it.
bool IsCompleteEscape(std::string_view seq);

// The text without broken escape sequences (see IsCompleteEscape); other bytes unchanged.
std::string DropBrokenEscapes(std::string_view s);

struct Glyph {
  std::size_t bytes;  // at least 1
  int cells;          // 0, 1 or 2
};

// The user-perceived character (grapheme cluster) starting at s[i] (not an ESC): a base and
// whatever joins it (combining marks, variation selectors, zero-width joiners and the emoji
// after them). It takes the cells of its base, and two when an emoji selector or modifier, or a
// pair of regional indicators (a flag), makes it an emoji, as terminals draw it. Width counting
// and cutting go cluster by cluster, so a cut never splits one. Invalid UTF-8 takes one byte and
// one cell so that broken text still lines up and is never dropped.
Glyph NextCluster(std::string_view s, std::size_t i);

// True when the character at s[i] joins the one before it (a combining mark, a variation selector,
// a zero-width joiner, an emoji modifier): a cluster that starts with one is a mark left alone.
bool StartsWithJoiner(std::string_view s, std::size_t i);

// NextCluster with the common case inline: an ASCII byte before another ASCII byte (nothing that
// joins a cluster is ASCII).
inline Glyph NextGlyph(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80 && (i + 1 >= s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
    return {1, (c >= 0x20 && c != 0x7f) ? 1 : 0};
  }
  return NextCluster(s, i);
}

// True for an SGR sequence that turns every attribute off ("\x1b[m", "\x1b[0m").
bool IsReset(std::string_view seq);

// True for an SGR sequence ("\x1b[...m").
bool IsSgr(std::string_view seq);

}  // namespace dorv::text
