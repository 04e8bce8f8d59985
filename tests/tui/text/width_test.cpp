// Display width, cutting and escape removal on ASCII, wide, combining, styled and broken text.
#include "tui/text/width.h"

#include <gtest/gtest.h>

#include <string>

namespace dorv::text {
namespace {

struct WidthCase {
  const char* name;
  std::string in;
  int cells;
};

TEST(DisplayWidth, Table) {
  // Escapes take no cells, each invalid byte takes one (so an encoded surrogate of three bytes is
  // 3), a cluster such as a ZWJ family, flag or keycap is one glyph of 2, and several lines give
  // the widest: "ab\nabcd\nc" is 4. An unterminated CSI ends at a newline, so the "xyz" after it
  // still counts 3.
  const WidthCase cases[] = {
      {"empty", "", 0},
      {"ascii", "hello", 5},
      {"wide CJK", "日本", 4},
      {"emoji", "\U0001F600x", 3},
      {"combining acute", "e\u0301", 1},
      {"two combining marks", "e\u0301\u0323x", 2},
      {"lone combining mark", "\u0301", 0},
      {"emoji by its selector", "\u2764\ufe0f", 2},
      {"emoji selector after text", "\u2764\ufe0fx", 3},
      {"text heart without selector", "\u2764", 1},
      {"zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 2},
      {"zwj family between letters", "a\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466b", 4},
      {"skin tone modifier", "\u261D\U0001F3FD", 2},
      {"flag", "\U0001F1E9\U0001F1EA", 2},
      {"keycap", "#\ufe0f\u20e3", 2},
      {"hangul jamo syllable", "\u1100\u1161\u11a8", 2},
      {"zwj after a letter joins nothing after it", "a\u200db", 2},
      {"sgr", "\x1b[1;38;5;14mab\x1b[0m", 2},
      {"osc with BEL", "\x1b]0;title\x07x", 1},
      {"osc with ST", "\x1b]8;;http://a\x1b\\link\x1b]8;;\x1b\\", 4},
      {"two-byte escape", "\x1b" "7ab\x1b" "8", 2},
      {"lone esc at end", "ab\x1b", 2},
      {"esc before esc starts over", "\x1b\x1b[1mab", 2},
      {"unterminated csi", "ab\x1b[12", 2},
      {"csi broken by a newline", "\x1b[12\nxyz", 3},
      {"invalid bytes count one each", "a\xff\xfe" "b", 4},
      {"truncated utf-8", "a\xe6\x97", 3},
      {"surrogate encoded", "\xed\xa0\x80", 3},
      {"widest line", "ab\nabcd\nc", 4},
      {"controls take no cells", "a\tb\x01", 2},
  };
  // The streamed name identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.in), c.cells) << c.name;
}

// tail is added only when something is cut, as "fits with tail unused" shows.
struct CutCase {
  const char* name;
  std::string in;
  int width;
  std::string tail;
  std::string out;
};

TEST(Truncate, Table) {
  // The tail's cells come out of the width: "abcdef" at 4 with "…" keeps 3 letters, and "日本語" at 4
  // leaves 3 cells, where 日 takes 2 and 本 would need 2 more. A tail wider than the width is cut
  // itself, ".." to ".". Clusters are never split, so a two-cell heart with its selector gives
  // nothing at width 1. A style open at the cut is reset after the tail, so the tail takes that
  // style.
  const CutCase cases[] = {
      {"fits", "abc", 3, "", "abc"},
      {"fits with tail unused", "abc", 3, "…", "abc"},
      {"cut ascii", "abcdef", 3, "", "abc"},
      {"cut with tail", "abcdef", 4, "…", "abc…"},
      {"zero width", "abc", 0, "", ""},
      {"negative width", "abc", -2, "…", ""},
      {"wide char not split", "日本語", 3, "", "日"},
      {"wide char with tail", "日本語", 4, "…", "日…"},
      {"combining mark stays with its letter", "e\u0301xyz", 1, "", "e\u0301"},
      {"emoji with selector not split", "\u2764\ufe0f\u2764\ufe0f", 3, "", "\u2764\ufe0f"},
      {"emoji with selector never exceeds", "\u2764\ufe0fab", 1, "", ""},
      {"zwj family kept whole", "a\U0001F468\u200D\U0001F469\u200D\U0001F467b", 2, "", "a"},
      {"zwj family fits whole", "a\U0001F468\u200D\U0001F469\u200D\U0001F467b", 3, "",
       "a\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"zwj family before a tail", "a\U0001F468\u200D\U0001F469bc", 3, "\u2026", "a\u2026"},
      // found by fuzzing: a selector left alone after a broken escape or a control would join the
      // character kept before it once what stood between was left out
      {"selector does not join across a dropped escape", "\xe1.\x1b[\ufe0f0[\x80", 2, "", "\xe1."},
      {"selector does not join across a control", "M*\x1b\x1f\ufe0f^", 2, "", "M*\x1f"},
      {"lone mark after a kept escape is left out", "ab\x1b[1m\u0301cdef", 3, "", "ab\x1b[1mc\x1b[0m"},
      {"flag not split", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 3, "", "\U0001F1E9\U0001F1EA"},
      {"escape before cut kept, reset closes",
       "\x1b[1mabcdef", 2, "", "\x1b[1mab\x1b[0m"},
      {"escape after cut dropped", "ab\x1b[1mcd", 2, "", "ab"},
      {"closed style needs no reset", "\x1b[1mab\x1b[0mcdef", 3, "", "\x1b[1mab\x1b[0mc"},
      {"tail inside the style", "\x1b[31mabcdef", 3, "…", "\x1b[31mab…\x1b[0m"},
      {"trailing escapes are not a cut", "ab\x1b[0m", 2, "", "ab\x1b[0m"},
      {"invalid bytes", "\xff\xfe\xfd", 2, "", "\xff\xfe"},
      {"tail wider than width", "abcdef", 1, "..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.in, c.width, c.tail), c.out) << c.name;
}

TEST(StripAnsi, Table) {
  // Drops CSI, OSC ended by BEL or ST, two-byte escapes and a trailing lone ESC, but keeps wide
  // characters, invalid bytes and the newline that ends a broken CSI.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\x1b[1;38;5;14mab\x1b[0m", "ab"},
      {"\x1b]0;t\x07x\x1b]8;;u\x1b\\y", "xy"},
      {"a\x1b" "7b", "ab"},
      {"a\x1b", "a"},
      {"\x1b[1\nx", "\nx"},
      {"日\xff", "日\xff"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripAnsi(in), out) << in;
}

}  // namespace
}  // namespace dorv::text
