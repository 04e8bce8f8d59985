// Fitting a box of parts into the terminal: wrap, bound, cut by priority, then place.
#include "tui/ui/fit_box.h"

#include <algorithm>

#include "tui/text/glyphs.h"
#include "tui/text/width.h"
#include "tui/text/wrap.h"

namespace dorv::ui {
namespace {

// Below this inner width the screens' margin of 8 columns would leave too little to read.
constexpr int kReadableWidth = 30;
constexpr int kBorder = 2;

struct Lines {
  std::vector<std::string> lines;
  int priority = 0;
  bool cut = false;
};

std::string withEllipsis(const std::string& line, int limit) {
  const std::string_view tail = text::CurrentGlyphs().ellipsis;
  const int room = limit - text::DisplayWidth(tail);
  if (room <= 0) return text::Truncate(line, limit);
  std::string out = text::Truncate(line, room);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + std::string(tail) + "\x1b[0m";
}

Lines wrapPart(const BoxPart& part, int inner) {
  Lines out;
  out.priority = part.priority;
  // A label keeps its value beside it: the value wraps in the columns right of the label.
  const int indent = std::min(text::DisplayWidth(part.label), std::max(inner - 1, 0));
  std::vector<std::string> wrapped = text::Wrap(part.text, inner - indent);
  if (wrapped.empty()) wrapped.push_back("");
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    const std::string lead = i == 0 ? text::Truncate(part.label, indent) : std::string(indent, ' ');
    out.lines.push_back(lead + wrapped[i]);
  }
  if (out.lines.empty()) out.lines.push_back("");
  text::CloseStylesPerLine(out.lines);
  if (part.maxLines > 0 && static_cast<int>(out.lines.size()) > part.maxLines) {
    out.lines.resize(part.maxLines);
    out.cut = true;
  }
  return out;
}

int total(const std::vector<Lines>& parts) {
  int n = 0;
  for (const auto& p : parts) n += static_cast<int>(p.lines.size());
  return n;
}

// Takes `over` lines away: first whole lines of blank and long parts, lowest priority and
// latest first, down to one line each; then whole parts in the same order, the first part last.
void shrink(std::vector<Lines>& parts, int over) {
  auto pick = [&](int keep) -> Lines* {
    Lines* best = nullptr;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      Lines& p = parts[i];
      const int floor = p.priority == 0 ? 0 : keep;
      if (static_cast<int>(p.lines.size()) <= floor) continue;
      if (keep == 0 && i == 0) continue;
      if (best == nullptr || p.priority <= best->priority) best = &p;
    }
    return best;
  };
  for (int keep : {1, 0}) {
    while (over > 0) {
      Lines* p = pick(keep);
      if (p == nullptr) break;
      p->lines.pop_back();
      if (p->priority > 0) p->cut = true;
      --over;
    }
  }
}

}  // namespace

int FittedBoxWidth(int width, int maxWidth) {
  const int wanted = std::min(width - 8, maxWidth);
  const int styled = std::max(wanted, std::min(width - kBorder, kReadableWidth));
  return std::max(styled, 1);
}

std::string FitBox(const text::Style& style, int maxWidth, int width, int height, const std::vector<BoxPart>& parts) {
  const int boxWidth = FittedBoxWidth(width, maxWidth);
  // Narrow terminals get one blank of padding at each side instead of two.
  const int padH = boxWidth < kReadableWidth + 4 ? 1 : 2;
  const int inner = std::max(boxWidth - 2 * padH, 1);

  std::vector<Lines> wrapped;
  wrapped.reserve(parts.size());
  for (const auto& part : parts) wrapped.push_back(wrapPart(part, inner));

  int padV = 1;
  if (height > 0) {
    const int room = height - kBorder;
    if (total(wrapped) + 2 > room) padV = 0;
    const int over = total(wrapped) - std::max(room, 1);
    if (over > 0) shrink(wrapped, over);
  }
  std::vector<std::string> lines;
  for (auto& p : wrapped) {
    if (p.lines.empty()) continue;
    if (p.cut) p.lines.back() = withEllipsis(p.lines.back(), inner);
    for (auto& l : p.lines) lines.push_back(std::move(l));
  }
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  const std::string box = style.Padding(padV, padH).Width(boxWidth).Render(body);
  return text::Place(width, height, 0.5, 0.5, box);
}

}  // namespace dorv::ui
