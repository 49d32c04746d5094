/*
 * Turns the operands of a check into paths below the checked directory. CheckParts sends each
 * operand to RelativePart or AbsolutePart by its first character; both split it with
 * AppendComponents and put the rest together with Joined, so that different spellings of one path
 * come out the same. Only the text is worked on, except that AbsolutePart asks the file system
 * when an operand does not begin with the root's own components.
 */
#include "cli/check_parts.h"

#include <algorithm>

#include "base/display_text.h"
#include "files/file_ops.h"

namespace payload {
namespace {

// The components of `text` with "" and "." left out and ".." taken back
// lexically, appended to *components. A ".." that finds nothing to take
// back is dropped when `text` is rooted ("/.." is "/"); otherwise the
// result is false.
bool AppendComponents(std::string_view text, bool rooted, std::vector<std::string>* components) {
  size_t start = 0;
  // The <= visits an empty last component too, which is skipped. For "a/b" start goes 0, 2, 4 and
  // the loop stops past size 3.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (components->empty()) {
        if (rooted) continue;
        return false;
      }
      components->pop_back();
      continue;
    }
    components->emplace_back(component);
  }
  return true;
}

std::string Joined(const std::vector<std::string>& components, size_t from) {
  std::string text;
  for (size_t i = from; i < components.size(); ++i) {
    if (!text.empty()) text += '/';
    text += components[i];
  }
  return text;
}

}  // namespace

bool RelativePart(std::string_view operand, std::string* part) {
  std::vector<std::string> components;
  if (!AppendComponents(operand, /*rooted=*/false, &components)) return false;
  *part = Joined(components, 0);
  return true;
}

bool AbsolutePart(std::string_view operand, const files::FsPath& root, std::string* part) {
  std::vector<std::string> components;
  // The result can be ignored, since a rooted text never makes AppendComponents return false.
  AppendComponents(operand, /*rooted=*/true, &components);
  std::vector<std::string> root_components;
  AppendComponents(root.text(), /*rooted=*/true, &root_components);
  // The size has to be tested first, because std::equal reads as many components as the root has.
  if (root_components.size() <= components.size() &&
      std::equal(root_components.begin(), root_components.end(), components.begin())) {
    *part = Joined(components, root_components.size());
    return true;
  }
  // Written through a link: the part begins after the first leading
  // directory that resolves to the root.
  files::FsPath leading("/");
  for (size_t i = 0; i < components.size(); ++i) {
    leading = leading.Join(components[i]);
    if (files::ResolvePath(leading) == root) {
      *part = Joined(components, i + 1);
      return true;
    }
  }
  return false;
}

bool CheckParts(const std::vector<std::string>& operands, std::vector<std::string>* parts,
                std::string* error) {
  parts->clear();
  files::FsPath root;
  bool whole = false;
  for (const std::string& operand : operands) {
    if (operand.empty()) {
      *error = "an empty path given to --check";
      return false;
    }
    std::string part;
    bool below;
    if (operand[0] != '/') {
      below = RelativePart(operand, &part);
    } else {
      // Asked for once, at the first absolute operand; relative ones do not need it.
      if (root.is_empty() && !files::QueryWorkingDir(&root)) {
        *error = "the directory checked is unknown, so it cannot hold " +
                 base::PathWithBytesShown(operand);
        return false;
      }
      below = AbsolutePart(operand, root, &part);
    }
    if (!below) {
      *error = "path outside the directory checked: " + base::PathWithBytesShown(operand);
      return false;
    }
    // The loop goes on after an operand for the whole tree, so that a later one outside it is
    // still refused.
    if (part.empty()) whole = true;
    parts->push_back(std::move(part));
  }
  if (whole) parts->clear();
  return true;
}

}  // namespace payload
