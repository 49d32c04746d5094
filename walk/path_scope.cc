// A path is covered when it or one of its leading runs of components is a
// part: each is looked up in the sorted parts, so a question costs the
// path's depth in searches, however many parts there are. A directory is
// on the way when some part begins with its path and a "/": the parts
// from `path + "/"` on in byte order start with the ones that do.
#include "walk/path_scope.h"

#include <algorithm>
#include <utility>

namespace walk {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

PathScope::PathScope(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  // A part below another comes after it, but not always right after it
  // ("a", "a-b", "a/c"): each is asked of the ones kept before it.
  for (std::string& part : parts) {
    if (!Covers(part)) parts_.push_back(std::move(part));
  }
  // Kept in order: only parts that sort after every earlier one are added.
}

bool PathScope::Covers(std::string_view path) const {
  for (size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
    const std::string_view head = path.substr(0, slash);
    if (std::binary_search(parts_.begin(), parts_.end(), head)) return true;
    if (slash == std::string_view::npos) return false;
  }
}

bool PathScope::Keeps(std::string_view path, bool is_dir) const {
  if (Covers(path)) return true;
  if (!is_dir) return false;
  std::string below(path);
  below += '/';
  const auto next = std::lower_bound(parts_.begin(), parts_.end(), below);
  return next != parts_.end() && StartsWith(*next, below);
}

}  // namespace walk
