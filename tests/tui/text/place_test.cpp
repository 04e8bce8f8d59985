// Place: centring and aligning a block, and leaving an axis alone where the block is larger.
#include "tui/text/style.h"

#include <gtest/gtest.h>

#include <string>

namespace dorv::text {
namespace {

// hpos and vpos place the block along each axis, 0 at the left or top and 1 at the right or
// bottom; out is the whole expected result.
struct PlaceCase {
  const char* name;
  int width, height;
  double hpos, vpos;
  std::string block;
  std::string out;
};

TEST(Place, Table) {
  // In "centre both axes" the 4 spare columns split 2 and 2 and the 2 spare rows 1 and 1; with 5
  // columns the 3 spare split 1 before and 2 after.
  const PlaceCase cases[] = {
      {"centre both axes", 6, 3, 0.5, 0.5, "ab", "      \n  ab  \n      "},
      {"odd gap puts the extra blank after", 5, 1, 0.5, 0.5, "ab", " ab  "},
      {"left top", 4, 2, 0, 0, "ab", "ab  \n    "},
      {"right bottom", 4, 2, 1, 1, "ab", "    \n  ab"},
      {"short lines filled to the area", 5, 2, 0.5, 0, "abc\na", " abc \n a   "},
      {"block as wide: nothing added across", 2, 3, 0.5, 0.5, "ab", "  \nab\n  "},
      {"block wider: nothing added across", 1, 3, 0.5, 0, "abc", "abc\n   \n   "},
      {"block as tall: nothing added down", 6, 1, 0.5, 0.5, "ab", "  ab  "},
      {"block larger both ways is unchanged", 1, 1, 0.5, 0.5, "abc\nd", "abc\nd"},
      {"zero area", 0, 0, 0.5, 0.5, "ab", "ab"},
      {"styles count zero width", 4, 1, 0.5, 0.5, "\x1b[1mab\x1b[0m", " \x1b[1mab\x1b[0m "},
      {"wide characters count two", 4, 1, 0.5, 0.5, "日", " 日 "},
      {"broken escape swallows no blank", 4, 1, 0, 0, "ab\x1b[", "ab  "},
  };
  for (const auto& c : cases) {
    // The streamed name marks which row failed.
    EXPECT_EQ(Place(c.width, c.height, c.hpos, c.vpos, c.block), c.out) << c.name;
  }
}

}  // namespace
}  // namespace dorv::text
