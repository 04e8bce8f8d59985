// The tree screen: rows of the open part of the path tree in a scrolling window, a cursor, and
// the detail of a file.
#include "tui/ui/tree_screen.h"

#include <algorithm>
#include <any>
#include <limits>
#include <map>
#include <tuple>

#include <fmt/printf.h>

#include "tui/text/glyphs.h"
#include "tui/text/width.h"
#include "tui/ui/detail_screen.h"
#include "tui/ui/screen_lines.h"
#include "tui/ui/style.h"
#include "tui/ui/util.h"

namespace dorv::ui {

namespace {

// Rows the cursor moves per notch of the mouse wheel.
constexpr int kWheelRows = 3;
// Row lines kept below the status while it can have one; on less room, the cursor's row.
constexpr int kRowLines = 3;
constexpr int kLeastRowLines = 1;

// Sizes come from the daemon; a sum that would overflow stays at the largest value instead.
int64_t addSizes(int64_t sum, int64_t size) {
  int64_t out = 0;
  if (__builtin_add_overflow(sum, size, &out)) {
    return size > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t sizeSum(const std::vector<client::HiddenEntry>& entries) {
  int64_t sum = 0;
  for (const client::HiddenEntry& e : entries) sum = addSizes(sum, e.Size);
  return sum;
}

bool unicodeGlyphs() { return text::CurrentGlyphs().ellipsis != "..."; }

}  // namespace

ScreenPtr NewTreeScreen(std::shared_ptr<const client::Client> client,
                        const std::vector<client::HiddenEntry>& entries) {
  return std::make_shared<TreeScreen>(std::move(client), entries);
}

const client::HiddenEntry* largestEntry(const std::vector<client::HiddenEntry>& entries) {
  const client::HiddenEntry* best = nullptr;
  for (const client::HiddenEntry& e : entries) {
    if (best == nullptr || e.Size > best->Size) best = &e;
  }
  return best;
}

TreeScreen::TreeScreen(std::shared_ptr<const client::Client> client,
                       const std::vector<client::HiddenEntry>& entries)
    : client_(std::move(client)), root_(client::BuildPathTree(entries)) {
  // The detail screen names the other holders of a file; only entries whose device and inode
  // occur more than once can be such holders, so only those are kept.
  std::map<std::tuple<int64_t, int64_t, uint64_t>, int> holders;
  for (const client::HiddenEntry& e : entries) ++holders[{e.DevMajor, e.DevMinor, e.Inode}];
  for (const client::HiddenEntry& e : entries) {
    if (holders[{e.DevMajor, e.DevMinor, e.Inode}] > 1) shared_files_.push_back(e);
  }
  sumSizes(root_);
  expanded_.insert(&root_);
  rebuild();
}

// The tree is a snapshot: every node's total is summed once, when the screen is made.
int64_t TreeScreen::sumSizes(const client::TreeNode& node) {
  int64_t sum = sizeSum(node.Entries);
  if (node.Children) {
    for (const auto& [name, child] : *node.Children) sum = addSizes(sum, sumSizes(child));
  }
  sizes_[&node] = sum;
  return sum;
}

void TreeScreen::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  layout();
  keepCursorInSight();
}

void TreeScreen::walk(const client::TreeNode& node, int depth) {
  if (!node.Children) return;
  // The map's order is byte order already, the order the rows are shown in.
  for (const auto& [name, child] : *node.Children) {
    bool isDir = child.Children.has_value();
    rows_.push_back(treeRow{depth, name, &child, isDir, sizes_[&child]});
    if (isDir && expanded_.contains(&child)) walk(child, depth + 1);
  }
}

void TreeScreen::rebuild() {
  rows_.clear();
  walk(root_, 0);
  int count = static_cast<int>(rows_.size());
  if (cursor_ >= count) cursor_ = count - 1;
  if (cursor_ < 0) cursor_ = 0;
  keepCursorInSight();
}

// No blank lines below the last row while rows are hidden above, and the cursor's row in sight.
void TreeScreen::keepCursorInSight() {
  if (height_ <= 0) offset_ = 0;
  if (height_ <= 0 || bodyLines_ <= 0) return;
  int count = static_cast<int>(rows_.size());
  offset_ = std::clamp(offset_, 0, std::max(count - bodyLines_, 0));
  if (cursor_ < offset_) offset_ = cursor_;
  if (cursor_ >= offset_ + bodyLines_) offset_ = cursor_ - bodyLines_ + 1;
}

void TreeScreen::moveTo(int row) {
  int last = static_cast<int>(rows_.size()) - 1;
  cursor_ = std::clamp(row, 0, std::max(last, 0));
  keepCursorInSight();
}

Cmd TreeScreen::activate() {
  if (rows_.empty()) return {};
  const treeRow& row = rows_[static_cast<size_t>(cursor_)];
  if (row.isDir) {
    if (!expanded_.erase(row.node)) expanded_.insert(row.node);
    rebuild();
    return {};
  }
  const client::HiddenEntry* entry = largestEntry(row.node->Entries);
  if (entry == nullptr) return {};
  return PushScreen(NewDetailScreen(client_, *entry, shared_files_));
}

// Left closes an open directory; on anything else it goes to the directory the row is in.
void TreeScreen::collapseOrParent() {
  if (rows_.empty()) return;
  const treeRow& row = rows_[static_cast<size_t>(cursor_)];
  if (row.isDir && expanded_.erase(row.node) > 0) {
    rebuild();
    return;
  }
  for (int i = cursor_ - 1; i >= 0; --i) {
    if (rows_[static_cast<size_t>(i)].depth < row.depth) {
      moveTo(i);
      return;
    }
  }
}

void TreeScreen::expand() {
  if (rows_.empty()) return;
  const treeRow& row = rows_[static_cast<size_t>(cursor_)];
  if (!row.isDir || !expanded_.insert(row.node).second) return;
  rebuild();
}

void TreeScreen::updateMouse(const term::MouseMsg& mouse) {
  switch (mouse.kind) {
    case term::MouseMsg::Kind::WheelUp:
      moveTo(cursor_ - kWheelRows);
      return;
    case term::MouseMsg::Kind::WheelDown:
      moveTo(cursor_ + kWheelRows);
      return;
    case term::MouseMsg::Kind::Press: {
      if (mouse.button != 0) return;
      int line = mouse.y - bodyTop_;
      if (line < 0 || (height_ > 0 && line >= bodyLines_)) return;
      int row = offset_ + line;
      if (row < static_cast<int>(rows_.size())) moveTo(row);
      return;
    }
    case term::MouseMsg::Kind::Release:
    case term::MouseMsg::Kind::Motion:
      return;
  }
}

Cmd TreeScreen::Update(const Msg& msg) {
  if (const auto* mouse = std::any_cast<term::MouseMsg>(&msg)) {
    updateMouse(*mouse);
    return {};
  }
  const auto* key = std::any_cast<term::KeyMsg>(&msg);
  if (key == nullptr) return {};
  const std::string& k = key->key;
  int page = std::max(bodyLines_, 1);
  if (k == "up" || k == "k") {
    if (cursor_ > 0) moveTo(cursor_ - 1);
  } else if (k == "down" || k == "j") {
    moveTo(cursor_ + 1);
  } else if (k == "pgup") {
    moveTo(cursor_ - page);
  } else if (k == "pgdown") {
    moveTo(cursor_ + page);
  } else if (k == "g" || k == "home") {
    moveTo(0);
  } else if (k == "G" || k == "end") {
    moveTo(static_cast<int>(rows_.size()) - 1);
  } else if (k == "left") {
    collapseOrParent();
  } else if (k == "right") {
    expand();
  } else if (k == "enter" || k == " ") {
    return activate();
  } else if (k == "esc" || k == "q") {
    return PopScreen();
  }
  return {};
}

std::vector<HelpKey> TreeScreen::HelpKeys() const {
  const bool unicode = unicodeGlyphs();
  return {
      {unicode ? "↑/k ↓/j pgup pgdown g G" : "up/k down/j pgup pgdown g G", "move"},
      {"enter/space", "expand / open"},
      {unicode ? "→" : "right", "expand"},
      {unicode ? "←" : "left", "collapse / go to the parent"},
      {"esc/q", "back"},
      {"ctrl+l", "redraw"},
      {"ctrl+z", "suspend"},
      {"?", "help"},
  };
}

// A directory's total stands at the right edge; the name gives way to it when room is short.
std::string TreeScreen::rowLine(const treeRow& row, int width) const {
  const text::Glyphs& glyphs = text::CurrentGlyphs();
  std::string indent(static_cast<size_t>(row.depth) * 2, ' ');
  std::string label = visible(row.label);
  if (!row.isDir) {
    const auto& entries = row.node->Entries;
    std::string fds = entries.size() > 1 ? fmt::sprintf(", %d fds", entries.size()) : std::string();
    std::string line = fmt::sprintf("%s  %s  [%s%s]", indent, label, humanSize(row.size), fds);
    return width > 0 ? text::Truncate(line, width, glyphs.ellipsis) : line;
  }
  std::string_view marker = expanded_.contains(row.node) ? glyphs.expanded : glyphs.collapsed;
  std::string left = fmt::sprintf("%s%s %s/", indent, marker, label);
  std::string size = humanSize(row.size);
  if (width <= 0) return left + "  " + size;
  int sizeCells = text::DisplayWidth(size);
  int room = width - sizeCells - 2;
  if (room < 1) return text::Truncate(left, width, glyphs.ellipsis);
  left = text::Truncate(left, room, glyphs.ellipsis);
  int gap = width - text::DisplayWidth(left) - sizeCells;
  return left + std::string(static_cast<size_t>(gap), ' ') + size;
}

std::vector<std::string> TreeScreen::layout() {
  std::vector<std::string> status = splitLines(statusStyle.Width(width_).Render(
      " Reconstructed from paths that no longer exist on disk, but are still backing live process fds.   " +
      helpLine({"Enter/Space", "expand / open", "Esc", "back"})));
  if (height_ <= 0) {
    bodyLines_ = 0;
    bodyTop_ = 1 + static_cast<int>(status.size());
    return status;
  }
  int avail = height_ - 1;
  int shown = statusLines(static_cast<int>(status.size()), avail, kRowLines, kLeastRowLines);
  status.resize(static_cast<size_t>(shown));
  bodyLines_ = std::max(avail - shown, 0);
  bodyTop_ = 1 + shown;
  return status;
}

std::string TreeScreen::View() {
  std::vector<std::string> lines;
  lines.push_back(titleBar(headerStyle, "Hidden filesystem", width_));
  for (std::string& line : layout()) lines.push_back(cutLine(std::move(line), width_));
  keepCursorInSight();
  if (rows_.empty()) {
    lines.push_back(cutLine(dimStyle.Render("  (nothing to show)"), width_));
    return joinLines(std::move(lines), height_);
  }
  // Where no attribute can show the selection, a leading mark does, in a column of its own.
  const std::string_view mark = selectedRowMark();
  const std::string markOn = mark.empty() ? std::string() : std::string(mark) + " ";
  const std::string markOff(markOn.size(), ' ');
  const int rowWidth = width_ > 0 ? std::max(width_ - static_cast<int>(markOn.size()), 1) : 0;
  const text::Style selected = selectedRowStyle();
  int count = static_cast<int>(rows_.size());
  int end = height_ > 0 ? std::min(count, offset_ + bodyLines_) : count;
  for (int i = offset_; i < end; ++i) {
    std::string line = rowLine(rows_[static_cast<size_t>(i)], rowWidth);
    bool isCursor = i == cursor_;
    if (isCursor) line = selected.Render(line);
    lines.push_back(cutLine((isCursor ? markOn : markOff) + line, width_));
  }
  return joinLines(std::move(lines), height_);
}

}  // namespace dorv::ui
