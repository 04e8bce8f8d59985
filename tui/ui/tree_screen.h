// The tree screen: the hidden files as the directory tree of their former paths.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "tui/client/client.h"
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

  // Read-only views of the state, for the screen's tests.
  const std::vector<treeRow>& rows() const { return rows_; }
  int cursor() const { return cursor_; }

 private:
  void rebuild();
  void walk(const client::TreeNode& node, int depth);
  Cmd activate();
  std::string rowLine(const treeRow& row) const;

  const std::shared_ptr<const client::Client> client_;
  const client::TreeNode root_;
  std::unordered_set<const client::TreeNode*> expanded_;
  std::vector<treeRow> rows_;
  int cursor_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace dorv::ui
