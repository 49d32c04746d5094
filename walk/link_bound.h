// LinkBound: how often one directory may be entered through symbolic links.
// Links that fan out (each level linking twice to the next) would otherwise
// double the paths with every level. A path with no link in it is always
// walked and never counts; among the paths through links, the first
// kMaxLinkEntries in byte order of the full paths enter a directory and
// the rest are refused. The walk asks in exactly that order (the order of
// its output), so which paths enter never depends on the order a file
// system lists a directory in, nor on threads.
#ifndef WALK_LINK_BOUND_H_
#define WALK_LINK_BOUND_H_

#include <cstddef>
#include <map>
#include <utility>

#include "files/dir_chain.h"

namespace walk {

inline constexpr size_t kMaxLinkEntries = 16;

class LinkBound {
 public:
  // Whether the next path through links to `id`, in byte order, may enter
  // it; counts it when so.
  bool Admit(const files::DirId& id) {
    size_t& entries = entries_[{id.device, id.inode}];
    if (entries >= kMaxLinkEntries) return false;
    ++entries;
    return true;
  }

 private:
  std::map<std::pair<dev_t, ino_t>, size_t> entries_;
};

}  // namespace walk

#endif  // WALK_LINK_BOUND_H_
