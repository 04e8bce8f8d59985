// The formatting of the system's texts: %q quoting, %v, and formats that never throw.
#include <gtest/gtest.h>

#include "tui/client/client.h"
#include "tui/client/go_quote.h"

namespace dorv::client {
namespace {

using namespace std::chrono_literals;

TEST(Texts, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"pong", R"("pong")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff" "a\xc3", R"("\xffa\xc3")"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85", R"("\u0085")"},                 // a C1 control
      {"\xE2\x80\x8B", R"("\u200b")"},             // zero-width space, a format character
      {"\xC2\xA0", R"("\u00a0")"},                 // no-break space is not the ASCII blank
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},     // language tag
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},       // an encoded surrogate is not UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GoQuote(in), want);
}

TEST(Texts, Errf) {
  // %q applies the same quoting as GoQuote to its argument.
  EXPECT_EQ(errf("unexpected response to PING: %q", std::string("PO\"NG")).Error(),
            R"(unexpected response to PING: "PO\"NG")");
  EXPECT_EQ(errf("can't reach %s (%v)", "p", DorvError("why")).Error(), "can't reach p (why)");
  EXPECT_EQ(errf("Freed %s (PID %d, fd %d)", "1.0M", int64_t{42}, 7).Error(), "Freed 1.0M (PID 42, fd 7)");
  // 2.25 is exact in binary, so %.1f rounds the tie to even and gives 2.2; %% prints one percent
  // sign, and the width flags pad as printf does.
  EXPECT_EQ(errf("%.1f%% %5d|%-3s|", 2.25, 42, "a").Error(), "2.2%    42|a  |");
  EXPECT_EQ(errf("%v %v %v", 5, true, 5s).Error(), "5 true 5s");
  // Text coming in through %s is not scanned again for verbs.
  EXPECT_EQ(errf("%s", "100%d").Error(), "100%d");
  // Instead of throwing, a missing argument, a wrong type, an unknown verb or a trailing lone % is
  // written into the text in Go's %! form.
  EXPECT_EQ(errf("%d and %s").Error(), "%!d(MISSING) and %!s(MISSING)");
  EXPECT_EQ(errf("%d", "x").Error(), "%!d(string=x)");
  EXPECT_EQ(errf("%z", 1).Error(), "%!z(int64=1)");
  EXPECT_EQ(errf("50%").Error(), "50%!(NOVERB)");
}

TEST(Texts, GoDuration) {
  // As in Go's duration text, hours and minutes always carry the lower units down to seconds, so
  // 5400s gives "1h30m0s"; durations below a second use ms, µs or ns, and trailing zeros of a
  // fraction are dropped.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"}, {5s, "5s"}, {90s, "1m30s"}, {5400s, "1h30m0s"}, {500ms, "500ms"},
      {1500us, "1.5ms"}, {1us, "1µs"}, {7ns, "7ns"}, {-2s, "-2s"}, {1100ms, "1.1s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(GoDuration(d), want);
}

}  // namespace
}  // namespace dorv::client
