// DirNode: one directory of a walk, as the walk decided to enter it: its
// path below the root, the identity its listing's status showed, and the
// way it was reached. Nodes are immutable once made and shared: each holds
// its parent, so the directories on the way from the root stay known for
// as long as anything below them is still being walked, and no item of the
// walk needs more than the node of its directory.
#ifndef WALK_DIR_NODE_H_
#define WALK_DIR_NODE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "files/dir_chain.h"

namespace walk {

struct DirNode {
  // Null for the root.
  std::shared_ptr<const DirNode> parent;
  // Components below the root joined by "/"; empty for the root.
  std::string path;
  // As the parent's listing saw it (the root: as it was opened). Every
  // open of this directory must find exactly this.
  files::DirId id;
  // Directories below the root; the root is 0.
  size_t depth = 0;
  // This directory, or one on the way to it, was reached through a
  // symbolic link.
  bool through_link = false;
  // A component of its path is made of dots and blanks and holds "..":
  // a file below it is refused, as any path that could climb out.
  bool parent_reference = false;

  // The path of `name`, an entry of this directory, below the root.
  std::string PathOf(std::string_view name) const;
};

using DirNodeRef = std::shared_ptr<const DirNode>;

// The root's node; `parent_reference` when the root's own path has one.
DirNodeRef MakeRootNode(const files::DirId& id, bool parent_reference);

// The node of `name`, a directory listed in `parent` with identity `id`.
DirNodeRef MakeChildNode(const DirNodeRef& parent, std::string_view name, const files::DirId& id,
                         bool is_link);

// Whether `id` is one of the directories `chain` holds, when it holds
// exactly those from the root to the directory being listed (as after
// reaching it through the chain): entering it again would walk in a
// circle. One scan of the chain's identities, where the nodes would have
// to be followed parent after parent.
bool IsOnTheWay(const files::DirChain& chain, const files::DirId& id);

// The identity the directory at `depth` on the way to `node` must have, in
// the form DirChain::Reach takes; `context` is the node.
files::DirId IdOnTheWay(const void* context, size_t depth);

}  // namespace walk

#endif  // WALK_DIR_NODE_H_
