// The clipboard reader against real child processes: order, failures, time and size limits.
#include "tui/widgets/clipboard.h"

#include <gtest/gtest.h>

#include <chrono>

namespace dorv::widgets {
namespace {

using Commands = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

TEST(Clipboard, FirstCommandThatWorksGivesTheText) {
  struct Case {
    const char* name;
    Commands commands;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"first works", {{"printf", "one\ntwo"}, {"printf", "later"}}, "one\ntwo"},
      {"missing tool skipped", {{"dorv-no-such-clipboard-tool"}, {"printf", "x"}}, "x"},
      {"failing tool skipped", {{"sh", "-c", "printf bad; exit 1"}, {"printf", "good"}}, "good"},
      {"empty output is text", {{"true"}}, ""},
      // stdin is /dev/null: a tool that reads it ends at once instead of waiting for the terminal.
      {"stdin is empty", {{"cat"}}, ""},
      {"stderr is not the text", {{"sh", "-c", "echo noise >&2; printf ok"}}, "ok"},
      {"nothing works", {{"false"}, {"dorv-no-such-clipboard-tool"}}, std::nullopt},
      {"no commands", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readClipboard(c.commands, 20s), c.want) << c.name;
  }
}

TEST(Clipboard, HungToolIsKilledAtTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readClipboard({{"sleep", "30"}, {"printf", "late"}}, 200ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Clipboard, ReadsNoMoreThanTheLimit) {
  // An endless writer of two-byte characters: the read stops at the limit, the writer is killed,
  // and a character cut in half at the end is dropped.
  const auto text = readClipboard({{"sh", "-c", "while :; do printf '\\303\\251\\303\\251\\303\\251'; done"}}, 10s, 1001);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 1000u);
  EXPECT_EQ(text->substr(0, 4), "éé");
}

}  // namespace
}  // namespace dorv::widgets
