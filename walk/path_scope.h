// PathScope: the parts of a tree that a walk is limited to, each a path
// below the root (components joined by "/", as the walk makes them). An
// entry at or below a part is walked whole; a directory on the way from
// the root to a part is listed, and of it only what leads on is kept;
// everything else is left as if it were not there, never opened or read.
// Immutable once made, so threads may ask it at once. Pure: it asks the
// file system nothing.
#ifndef WALK_PATH_SCOPE_H_
#define WALK_PATH_SCOPE_H_

#include <string>
#include <string_view>
#include <vector>

namespace walk {

class PathScope {
 public:
  // `parts` in any order, each without a leading or trailing "/", without
  // empty, "." or ".." components, and not empty (the root itself is the
  // whole tree: no scope at all). A part at or below another is folded
  // into it.
  explicit PathScope(std::vector<std::string> parts);

  // Whether the entry at `path` is kept: at or below a part, or, when it is
  // a directory, on the way to one.
  bool Keeps(std::string_view path, bool is_dir) const;

  // Whether `path` lies at or below a part.
  bool Covers(std::string_view path) const;

  // The parts as kept: sorted by bytes, none at or below another.
  const std::vector<std::string>& parts() const { return parts_; }

 private:
  std::vector<std::string> parts_;
};

}  // namespace walk

#endif  // WALK_PATH_SCOPE_H_
