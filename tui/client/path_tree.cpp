// The tree of former paths: each hidden file hangs at the node its path ends at.
#include <string_view>

#include "tui/client/client.h"

namespace dorv::client {

// Leading and trailing slashes are dropped and the path is split on '/', so "/a//b/" gives parts
// "a", "", "b"; the root always has a Children map, and other nodes get one only when a deeper
// part passes through them.
TreeNode BuildPathTree(const std::vector<HiddenEntry>& entries) {
  TreeNode root;
  root.Children.emplace();
  for (const HiddenEntry& e : entries) {
    std::string_view path = e.Path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
      size_t slash = path.find('/', from);
      parts.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    TreeNode* node = &root;
    for (size_t i = 0; i < parts.size(); ++i) {
      // Empty parts from doubled slashes are skipped; an entry whose path is empty or only slashes
      // is placed at no node.
      if (parts[i].empty()) continue;
      // try_emplace reuses a node for a name already seen, so its Name is set only when it is
      // made, and one node may hold both entries and children.
      auto [it, added] = node->Children->try_emplace(std::string(parts[i]));
      TreeNode& child = it->second;
      if (added) child.Name = std::string(parts[i]);
      if (i + 1 == parts.size()) {
        child.Entries.push_back(e);
      } else {
        if (!child.Children) child.Children.emplace();
        node = &child;
      }
    }
  }
  return root;
}

}  // namespace dorv::client
