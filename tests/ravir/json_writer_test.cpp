// The reply writer: every string becomes valid JSON on one line.
#include "ravir/json_writer.h"

#include <gtest/gtest.h>

namespace ravir {
namespace {

using namespace std::string_view_literals;

TEST(JsonString, EscapesAndRepairs) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain /var/log/x.log", R"("plain /var/log/x.log")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"nl\n cr\r tab\t bs\b ff\f nul\0 esc\x1b del\x7f"sv,
       R"("nl\n cr\r tab\t bs\b ff\f nul\u0000 esc\u001b del)" "\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"stray\x80", "\"stray\xEF\xBF\xBD\""},
      {"overlong\xC0\xAF", "\"overlong\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate\xED\xA0\x80", "\"surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"too-big\xF4\x90\x80\x80", "\"too-big\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"max\xF4\x8F\xBF\xBF", "\"max\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    std::string out;
    // Appends the quoted form, quotes included, to out.
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << ::testing::PrintToString(std::string(c.in));
  }
}

TEST(JsonLine, BuildsOneObjectPerLine) {
  std::string out;
  // 18446744073709551615 is the uint64 maximum; Uint prints it in full, and End closes the object
  // with a newline.
  JsonLine(out).Str("type", "ok").Bool("ok", true).Int("freed", -3).Uint("inode", 18446744073709551615u).End();
  EXPECT_EQ(out, "{\"type\":\"ok\",\"ok\":true,\"freed\":-3,\"inode\":18446744073709551615}\n");
  // The newline inside the message is escaped, so an error reply stays one line.
  EXPECT_EQ(ErrorLine("line\nbreak"), "{\"type\":\"error\",\"ok\":false,\"message\":\"line\\nbreak\"}\n");
}

}  // namespace
}  // namespace ravir
