// The shared styles every screen draws with, and the key-hint line.
#include "tui/ui/style.h"

#include "tui/text/profile.h"

namespace dorv::ui {

using text::Style;

const Style titleStyle = Style().Bold().Foreground(accentColor);
// Padding(0, 1) puts one blank on each side, which is why titleBar and StreamScreen::View fit the
// text to width - 2 before rendering with this style.
const Style headerStyle = Style().Bold().Foreground(contrastColor).Background(accentColor).Padding(0, 1);
const Style statusStyle = Style().Foreground(statusTextColor).Background(statusBarColor).Padding(0, 1);
const Style dimStyle = Style().Foreground(mutedColor);
const Style dangerStyle = Style().Foreground(dangerColor).Bold();
const Style errorStyle = Style().Foreground(dangerColor).Bold();
const Style boxStyle = Style().RoundedBorder(borderColor).Padding(1, 2);
const Style dangerBoxStyle = Style().RoundedBorder(dangerColor).Padding(1, 2);
const Style helpStyle = Style().Foreground(mutedColor);
const Style keyStyle = Style().Foreground(accentColor).Bold();
const Style selectedStyle = Style().Foreground(contrastColor).Background(accentColor).Bold();

Style selectedRowStyle() {
  // Under NoColor the colours of selectedStyle would not show, so reverse video marks the row
  // instead.
  return text::CurrentProfile() == text::ColorProfile::NoColor ? selectedStyle.Reverse() : selectedStyle;
}

// TableScreen::setColumns subtracts this mark's display width from the width it shares out to its
// columns.
std::string_view selectedRowMark() { return text::CurrentProfile() == text::ColorProfile::Ascii ? ">" : ""; }

std::string helpLine(const std::vector<std::string>& pairs) {
  std::string out;
  // i + 1 < size stops before an unpaired last key: five strings give two pairs and the fifth is
  // skipped. The three blanks go only between pairs, so {"Esc", "Back"} yields "[Esc] Back" with
  // nothing around it.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (i > 0) out.append("   ");
    out.append(keyStyle.Render("[" + pairs[i] + "]"));
    out.push_back(' ');
    out.append(helpStyle.Render(pairs[i + 1]));
  }
  return out;
}

}  // namespace dorv::ui
