// The base64 partial-decoding rule and the quoting of traced bytes, as tables.
#include "tui/ui/quote.h"

#include <gtest/gtest.h>

namespace dorv::ui {
namespace {

TEST(DecodeBase64, KeepsWholeGroupsBeforeAFault) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGk=", "hi"},
      {"aA==", "h"},
      {"aGVs", "hel"},
      {"/+/+", "\xff\xef\xfe"},
      {"AAEC", std::string("\x00\x01\x02", 3)},
      // Faults: the groups before are kept, the faulty one and everything after are dropped.
      {"aGVsbG8", "hel"},        // last group short (no padding)
      {"aGVs!G8=", "hel"},       // a character outside the alphabet
      {"aGVsbG8=aGk=", "hello"}, // data after padding
      {"aGk=xx", "hi"},
      {"aGVs=Gk=", "hel"},       // padding too early in a group
      {"a===", ""},
      {"aG=k", ""},
      {"aGVsbG8=\n", "hello"},
      {"aGVs\nbG8=", "hel"},     // line breaks are not part of the alphabet
      {"-_-_", ""},              // the URL alphabet is not the standard one
      {"a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.in), c.want) << c.in;
}

TEST(Quote, EscapesLikeThePrintfVerb) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"line\n\ttab\"\xff", R"("line\n\ttab\"\xff")"},
      // Printable non-ASCII characters stay as they are.
      {"héllo wörld 日本 ½ € ∑ —", R"("héllo wörld 日本 ½ € ∑ —")"},
      {"e\xcc\x81", "\"e\xcc\x81\""},        // combining mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is a symbol
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Not printable: C1 controls, other spaces, format characters, private use, unassigned.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\x9b", R"("\u009b")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Invalid UTF-8: every byte that is not part of a valid sequence on its own.
      {"\x80", R"("\x80")"},
      {"\xc3", R"("\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},   // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
      {"ok\xffé", "\"ok\\xff\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace dorv::ui
