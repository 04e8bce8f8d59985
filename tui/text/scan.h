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

// The character starting at s[i] (not an ESC). Invalid UTF-8 takes one byte and one cell so
// that broken text still lines up and is never dropped.
Glyph NextGlyph(std::string_view s, std::size_t i);

// True for an SGR sequence that turns every attribute off ("\x1b[m", "\x1b[0m").
bool IsReset(std::string_view seq);

// True for an SGR sequence ("\x1b[...m").
bool IsSgr(std::string_view seq);

}  // namespace dorv::text
