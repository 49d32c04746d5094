/*
 * Builds a walk's nodes from the root down, each child deriving its path, depth and flags from its
 * parent, so a flag once set holds for everything below. Identities along the way are then looked
 * up by depth.
 */
#include "walk/dir_node.h"

#include "files/path.h"

namespace walk {

std::string DirNode::PathOf(std::string_view name) const {
  std::string out;
  out.reserve(path.size() + 1 + name.size());
  out = path;
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

DirNodeRef MakeRootNode(const files::DirId& id, bool parent_reference) {
  auto node = std::make_shared<DirNode>();
  node->id = id;
  node->parent_reference = parent_reference;
  return node;
}

DirNodeRef MakeChildNode(const DirNodeRef& parent, std::string_view name, const files::DirId& id,
                         bool is_link) {
  auto node = std::make_shared<DirNode>();
  node->parent = parent;
  node->path = parent->PathOf(name);
  node->id = id;
  node->depth = parent->depth + 1;
  node->through_link = parent->through_link || is_link;
  // Only a name holding ".." is handed to FsPath; the components above it are already covered by
  // the parent's flag.
  node->parent_reference = parent->parent_reference || (name.find("..") != std::string_view::npos &&
                                                        files::FsPath(name).HasParentReference());
  return node;
}

bool IsOnTheWay(const files::DirChain& chain, const files::DirId& id) {
  for (size_t depth = 0; depth <= chain.depth(); ++depth) {
    if (chain.id(depth) == id) return true;
  }
  return false;
}

// From a node at depth 3, asking for depth 1 takes two steps up. A `depth` beyond the node's own
// takes none and gives the node's own identity.
files::DirId IdOnTheWay(const void* context, size_t depth) {
  const DirNode* at = static_cast<const DirNode*>(context);
  while (at->depth > depth) at = at->parent.get();
  return at->id;
}

}  // namespace walk
