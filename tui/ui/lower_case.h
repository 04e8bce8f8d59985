// Unicode lower-casing and white-space trimming, as the table filter compares texts.
#pragma once

#include <string>
#include <string_view>

namespace dorv::ui {

// Every code point to its Unicode lower case; bytes that are not UTF-8 are kept as they are.
void lowerCaseInto(std::string_view s, std::string& out);
std::string lowerCase(std::string_view s);

// The text without Unicode white space at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace dorv::ui
