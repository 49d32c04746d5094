// Which path a walked file is recorded under, and by which path it may be
// opened. The recorded path is the file's components below the walked
// root joined by "/"; most walked paths are the root, one separator and
// that tail, which is taken as it is, far cheaper than splitting both.
#include "hashing/recorded_path.h"

#include <string>
#include <string_view>


namespace payload {
namespace {

// The part of `walked` after "<root>/" when that alone is its path below
// the root; empty for any other shape. The walk joins each name to the
// root's text with one separator and names hold no separator, so a tail
// without empty components and without a leading "." (which a join of
// components would drop) is exactly the components below the root.
std::string_view SimpleTail(const files::FsPath& root, const files::FsPath& walked) {
  const std::string& root_text = root.text();
  const std::string& text = walked.text();
  if (root_text.empty() || root_text.back() == files::kPathSeparator ||
      text.size() <= root_text.size() + 1 || text.compare(0, root_text.size(), root_text) != 0 ||
      text[root_text.size()] != files::kPathSeparator) {
    return std::string_view();
  }
  std::string_view tail = std::string_view(text).substr(root_text.size() + 1);
  bool leading_dot = tail[0] == '.' && (tail.size() == 1 || tail[1] == files::kPathSeparator);
  if (leading_dot || tail.front() == files::kPathSeparator ||
      tail.back() == files::kPathSeparator || tail.find("//") != std::string_view::npos) {
    return std::string_view();
  }
  return tail;
}

// RecordedPath, also telling whether it is the simple tail of `walked`.
files::FsPath RecordedPathOf(const files::FsPath& root, const files::FsPath& walked,
                             bool* simple_tail) {
  // Splitting both paths into components costs far more per file than
  // taking the tail, so it is kept for the shapes the tail does not cover.
  std::string_view tail = SimpleTail(root, walked);
  *simple_tail = !tail.empty();
  if (*simple_tail) return files::FsPath(tail);
  files::FsPath relative;
  if (!root.AppendRelativeTail(walked, &relative)) return walked;
  return relative.WithSeparatorsAs(files::kPathSeparator);
}

}  // namespace

files::FsPath RecordedPath(const files::FsPath& root, const files::FsPath& walked) {
  bool simple_tail;
  return RecordedPathOf(root, walked, &simple_tail);
}

RecordedPathAndTail RecordedPathWithTail(const files::FsPath& root, const files::FsPath& walked) {
  RecordedPathAndTail result;
  result.path = RecordedPathOf(root, walked, &result.simple_tail);
  return result;
}

}  // namespace payload
