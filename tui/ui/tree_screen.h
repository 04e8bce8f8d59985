// The tree screen: the hidden files as the directory tree of their former paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tui/client/client.h"
#include "tui/term/mouse.h"
#include "tui/ui/app.h"

namespace dorv::ui {

ScreenPtr NewTreeScreen(std::shared_ptr<const client::Client> client,
                        const std::vector<client::HiddenEntry>& entries);

// The entry a file row opens: the largest, the earliest of equals; nullptr for none.
const client::HiddenEntry* largestEntry(const std::vector<client::HiddenEntry>& entries);

struct treeRow {
  int depth = 0;
  std::string label;
  const client::TreeNode* node = nullptr;
  bool isDir = false;
  int64_t size = 0;  // the sum of the sizes of every file at or below the node
};

class TreeScreen : public Screen {
 public:
  TreeScreen(std::shared_ptr<const client::Client> client,
             const std::vector<client::HiddenEntry>& entries);

  // The expanded set holds pointers into root_: a copy would point into the original.
  TreeScreen(const TreeScreen&) = delete;
  TreeScreen& operator=(const TreeScreen&) = delete;

  Cmd Init() override { return {}; }
  void Resize(int width, int height) override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  std::vector<HelpKey> HelpKeys() const override;

  // Read-only views of the state, for the screen's tests.
  const std::vector<treeRow>& rows() const { return rows_; }
  int cursor() const { return cursor_; }
  // The first row in sight.
  int offset() const { return offset_; }

 private:
  void rebuild();
  void walk(const client::TreeNode& node, int depth);
  int64_t sumSizes(const client::TreeNode& node);
  Cmd activate();
  void moveTo(int row);
  void collapseOrParent();
  void expand();
  void updateMouse(const term::MouseMsg& mouse);
  void keepCursorInSight();
  // The status block's lines as drawn; sets the number of row lines below it.
  std::vector<std::string> layout();
  std::string rowLine(const treeRow& row, int width) const;

  const std::shared_ptr<const client::Client> client_;
  const client::TreeNode root_;
  // Entries held by more than one process or descriptor, for the detail screen's other holders.
  std::vector<client::HiddenEntry> shared_files_;
  std::unordered_set<const client::TreeNode*> expanded_;
  std::unordered_map<const client::TreeNode*, int64_t> sizes_;
  std::vector<treeRow> rows_;
  int cursor_ = 0;
  int offset_ = 0;     // first row in sight
  int bodyLines_ = 0;  // row lines in sight; every row is drawn while no height is known
  int bodyTop_ = 2;    // the screen line of the first row, as last drawn
  int width_ = 0;
  int height_ = 0;
};

}  // namespace dorv::ui
