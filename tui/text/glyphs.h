// The box, marker and ellipsis characters, with ASCII stand-ins where the locale is not UTF-8.
#pragma once

#include <string_view>

namespace dorv::text {

struct Glyphs {
  std::string_view ellipsis;
  std::string_view collapsed;  // a tree node that can be opened
  std::string_view expanded;   // a tree node that is open
  std::string_view top_left, top_right, bottom_left, bottom_right, horizontal, vertical;
};

// True when the codeset of the locale the environment selects (LC_ALL, LC_CTYPE, LANG) is UTF-8.
bool LocaleIsUtf8();

// The set Styles and screens draw with; the Unicode one until SetUnicodeGlyphs(false).
// Set once at start, before any rendering.
const Glyphs& CurrentGlyphs();
void SetUnicodeGlyphs(bool unicode);

}  // namespace dorv::text
