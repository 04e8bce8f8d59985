// Lower-casing and trimming the way the filter compares: Unicode, and bytes that are not UTF-8 kept.
#include "tui/ui/lower_case.h"

#include <gtest/gtest.h>

namespace dorv::ui {
namespace {

TEST(LowerCase, MapsEveryCharacterToItsLowerCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"NGINX", "nginx"},
      {"/Var/LOG/x-1.Log", "/var/log/x-1.log"},
      {"ÄRGER Über", "ärger über"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"Straße", "straße"},
      {"A\xff" "B\xc3", "a\xff" "b\xc3"},
      {"日本", "日本"},
  };
  for (const Case& c : cases) EXPECT_EQ(lowerCase(c.in), c.want) << c.in;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  NGINX  ", "NGINX"},
      {"\t\n a b \r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"x\xff ", "x\xff"},
      {"\xe2\x80\x83", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace dorv::ui
