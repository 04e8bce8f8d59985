// The tree rebuilt from former paths, as a table of path lists and the tree each gives.
#include <gtest/gtest.h>

#include "tui/client/client.h"

namespace dorv::client {
namespace {

// "name/" for a node with a Children map, "#n" for n entries (their PIDs in brackets), children
// in braces.
std::string dump(const TreeNode& n) {
  // Renders a node and its children as one line so a whole tree compares as a single string. A
  // trailing "/" shows that the Children map exists, even when it is empty.
  std::string s = n.Name;
  if (n.Children) s += "/";
  if (!n.Entries.empty()) {
    s += "#[";
    // PIDs are joined in stored order, so the dump also shows the order in which entries reached
    // the node.
    for (size_t i = 0; i < n.Entries.size(); ++i) s += (i ? "," : "") + std::to_string(n.Entries[i].PID);
    s += "]";
  }
  if (n.Children && !n.Children->empty()) {
    s += "{";
    bool first = true;
    for (const auto& [name, child] : *n.Children) {
      // Each map key must equal its child's Name.
      EXPECT_EQ(name, child.Name);
      s += (first ? "" : " ") + dump(child);
      first = false;
    }
    s += "}";
  }
  return s;
}

TEST(PathTree, Shapes) {
  // Each row pairs a path list with its expected dump, and an entry's PID is its 1-based index.
  // For example, "a//b/", "/a/b" and "///a/b///" all collapse onto b#[1,2,3]: empty segments are
  // dropped and relative paths hang from the root. Letter case keeps "Log" and "log" apart, while
  // "." and ".." stay ordinary names.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "/"},
      {{"/a/b/c", "/a/b/d"}, "/{a/{b/{c#[1] d#[2]}}}"},
      {{"/a/b", "/a/b/c"}, "/{a/{b/#[1]{c#[2]}}}"},
      {{"/a/b/c", "/a/b"}, "/{a/{b/#[2]{c#[1]}}}"},
      {{"a//b/", "/a/b", "///a/b///"}, "/{a/{b#[1,2,3]}}"},
      {{"/", "", "//"}, "/"},
      {{"/x", "/x"}, "/{x#[1,2]}"},
      {{"/Log", "/log"}, "/{Log#[1] log#[2]}"},
      {{"rel/f", "/rel/f"}, "/{rel/{f#[1,2]}}"},
      {{"/a b/ü/.", "/a b/ü/.."}, "/{a b/{ü/{.#[1] ..#[2]}}}"},
  };
  for (const auto& [paths, want] : cases) {
    std::vector<HiddenEntry> entries;
    for (size_t i = 0; i < paths.size(); ++i) {
      HiddenEntry e;
      e.PID = static_cast<int64_t>(i + 1);
      e.Path = paths[i];
      entries.push_back(e);
    }
    TreeNode root = BuildPathTree(entries);
    // The root is unnamed and holds no entries, even when the paths are "/", "" or "//".
    EXPECT_EQ(root.Name, "");
    EXPECT_TRUE(root.Entries.empty());
    EXPECT_EQ(dump(root), want) << ::testing::PrintToString(paths);
  }
}

TEST(PathTree, NodesHoldWholeCopies) {
  std::vector<HiddenEntry> entries(1);
  entries[0] = HiddenEntry{1, 2, "w", 3, 4, "u", "c", "cmd", "/d/f", 5, 6, 7, 8, {}, 0, {}, -1};
  TreeNode root = BuildPathTree(entries);
  HiddenEntry original = entries[0];
  // Clearing the source vector after building shows that the nodes hold their own copies, not
  // references into entries.
  entries.clear();
  EXPECT_EQ(root.Children->at("d").Children->at("f").Entries.at(0), original);
}

}  // namespace
}  // namespace dorv::client
