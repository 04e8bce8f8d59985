// The palette, the shared styles and the key-hint line every screen draws with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/text/style.h"

namespace dorv::ui {

inline const std::string accentColor = "14";
inline const std::string borderColor = "6";
inline const std::string contrastColor = "0";
inline const std::string statusTextColor = "252";
inline const std::string statusBarColor = "235";
inline const std::string mutedColor = "242";
inline const std::string dangerColor = "203";

// Built once at start, never changed; a screen that needs a width renders with a copy.
extern const text::Style titleStyle;
extern const text::Style headerStyle;
extern const text::Style statusStyle;
extern const text::Style dimStyle;
extern const text::Style dangerStyle;
extern const text::Style errorStyle;
extern const text::Style boxStyle;
extern const text::Style dangerBoxStyle;
extern const text::Style helpStyle;
extern const text::Style keyStyle;
extern const text::Style selectedStyle;

// The look of a selected row under the colour profile in use: selectedStyle where colours show,
// reverse video where colours are not allowed (NO_COLOR forbids colour, not attributes).
text::Style selectedRowStyle();
// Where no attribute shows at all (TERM=dumb) the selected row starts with this mark, and every
// other row with as many blanks; empty elsewhere.
std::string_view selectedRowMark();

// Consecutive key/description pairs as "[key] description", pairs three spaces apart;
// a final key without a description is ignored.
std::string helpLine(const std::vector<std::string>& pairs);

}  // namespace dorv::ui
