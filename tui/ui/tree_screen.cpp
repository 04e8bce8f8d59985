// The tree screen: rows of the open part of the path tree, a cursor, and the detail of a file.
#include "tui/ui/tree_screen.h"

#include <any>
#include <limits>

#include <fmt/printf.h>

#include "tui/ui/detail_screen.h"
#include "tui/ui/style.h"
#include "tui/ui/util.h"

namespace dorv::ui {

namespace {

// Sizes come from the daemon; a sum that would overflow stays at the largest value instead.
int64_t sizeSum(const std::vector<client::HiddenEntry>& entries) {
  int64_t sum = 0;
  for (const client::HiddenEntry& e : entries) {
    if (__builtin_add_overflow(sum, e.Size, &sum)) {
      return e.Size > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  return sum;
}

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
  expanded_.insert(&root_);
  rebuild();
}

void TreeScreen::Resize(int width, int height) {
  width_ = width;
  height_ = height;
}

void TreeScreen::walk(const client::TreeNode& node, int depth) {
  if (!node.Children) return;
  // The map's order is byte order already, the order the rows are shown in.
  for (const auto& [name, child] : *node.Children) {
    bool isDir = child.Children.has_value();
    rows_.push_back(treeRow{depth, name, &child, isDir});
    if (isDir && expanded_.contains(&child)) walk(child, depth + 1);
  }
}

void TreeScreen::rebuild() {
  rows_.clear();
  walk(root_, 0);
  int count = static_cast<int>(rows_.size());
  if (cursor_ >= count) cursor_ = count - 1;
  if (cursor_ < 0) cursor_ = 0;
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
  return PushScreen(NewDetailScreen(client_, *entry));
}

Cmd TreeScreen::Update(const Msg& msg) {
  const auto* key = std::any_cast<term::KeyMsg>(&msg);
  if (key == nullptr) return {};
  const std::string& k = key->key;
  if (k == "up" || k == "k") {
    if (cursor_ > 0) --cursor_;
  } else if (k == "down" || k == "j") {
    if (cursor_ < static_cast<int>(rows_.size()) - 1) ++cursor_;
  } else if (k == "enter" || k == " ") {
    return activate();
  } else if (k == "esc" || k == "q") {
    return PopScreen();
  }
  return {};
}

std::string TreeScreen::rowLine(const treeRow& row) const {
  std::string indent(static_cast<size_t>(row.depth) * 2, ' ');
  std::string label = visible(row.label);
  if (row.isDir) {
    const char* marker = expanded_.contains(row.node) ? "▾" : "▸";
    return fmt::sprintf("%s%s %s/", indent, marker, label);
  }
  const auto& entries = row.node->Entries;
  std::string fds = entries.size() > 1 ? fmt::sprintf(", %d fds", entries.size()) : std::string();
  return fmt::sprintf("%s  %s  [%s%s]", indent, label, humanSize(sizeSum(entries)), fds);
}

std::string TreeScreen::View() {
  std::string out = headerStyle.Width(width_).Render("Hidden filesystem");
  out += '\n';
  out += statusStyle.Width(width_).Render(
      " Reconstructed from paths that no longer exist on disk, but are still backing live process fds.   " +
      helpLine({"Enter/Space", "expand / open", "Esc", "back"}));
  out += '\n';
  if (rows_.empty()) return out + dimStyle.Render("  (nothing to show)");
  for (size_t i = 0; i < rows_.size(); ++i) {
    std::string line = rowLine(rows_[i]);
    out += static_cast<int>(i) == cursor_ ? selectedStyle.Render(line) : line;
    out += '\n';
  }
  return out;
}

}  // namespace dorv::ui
