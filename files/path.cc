// The path grammar is implemented on string views into the path's own text:
// trimming, the parent and the leaf are each a narrower view of the same
// bytes (the parent of a lone name is the literal "."), so splitting a path
// into components costs no copy per step. Each public operation makes the
// one owned copy it returns.
#include "files/path.h"

#include <algorithm>
#include <cstring>

namespace files {
namespace {

constexpr std::string_view kCurrentDir = kCurrentDirText;
constexpr std::string_view kParentDir = kParentDirText;

// The text before the first NUL, if any.
std::string_view BeforeNul(std::string_view text) {
  return text.substr(0, std::min(text.find('\0'), text.size()));
}

// Removes trailing separators. "//" is a root of its own and stays, except
// when it is what is left of three or more separators and nothing else:
// those trim to "/". The first byte is never removed.
std::string_view TrimmedView(std::string_view text) {
  bool removed_from_three_bytes = false;
  while (text.size() >= 2 && text.back() == kPathSeparator) {
    if (text.size() == 2 && text.front() == kPathSeparator && !removed_from_three_bytes) {
      break;
    }
    removed_from_three_bytes = text.size() == 3;
    text.remove_suffix(1);
  }
  return text;
}

std::string_view ParentView(std::string_view text) {
  text = TrimmedView(text);
  const size_t last = text.rfind(kPathSeparator);
  if (last == std::string_view::npos) {
    text = {};
  } else if (last == 0) {
    text = text.substr(0, 1);
  } else if (last == 1 && text.front() == kPathSeparator) {
    text = text.substr(0, 2);
  } else {
    text = text.substr(0, last);
  }
  text = TrimmedView(text);
  return text.empty() ? kCurrentDir : text;
}

std::string_view LeafView(std::string_view text) {
  text = TrimmedView(text);
  const size_t last = text.rfind(kPathSeparator);
  if (last != std::string_view::npos && last + 1 < text.size()) {
    text.remove_prefix(last + 1);
  }
  return text;
}

bool IsAllSeparators(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == kPathSeparator; });
}

// Calls `record` with each component, from the leaf up to the root: the
// order in which repeated parent steps find them.
template <typename Record>
void ForEachComponentFromLeaf(std::string_view text, Record record) {
  if (text.empty()) return;
  std::string_view cur = text;
  for (std::string_view parent = ParentView(cur); parent != cur;
       cur = parent, parent = ParentView(cur)) {
    const std::string_view leaf = LeafView(cur);
    if (!IsAllSeparators(leaf)) record(leaf);
  }
  // cur is now ".", "/" or "//".
  const std::string_view leaf = LeafView(cur);
  if (!leaf.empty() && leaf != kCurrentDir) record(leaf);
}

std::vector<std::string_view> ComponentViews(std::string_view text) {
  std::vector<std::string_view> parts;
  ForEachComponentFromLeaf(text, [&](std::string_view c) { parts.push_back(c); });
  std::reverse(parts.begin(), parts.end());
  return parts;
}

bool IsDotsAndSpaceWithParent(std::string_view component) {
  const bool only_dots_and_space =
      component.find_first_not_of(". \t\r\n") == std::string_view::npos;
  return only_dots_and_space && component.find(kParentDir) != std::string_view::npos;
}

}  // namespace

FsPath::FsPath(std::string_view text) : text_(BeforeNul(text)) {}

FsPath::FsPath(const char* text) {
  if (text != nullptr) text_ = text;
}

FsPath::FsPath(const char* data, size_t length) {
  if (data != nullptr) text_ = BeforeNul(std::string_view(data, length));
}

FsPath::FsPath(FsPath&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }

FsPath& FsPath::operator=(FsPath&& other) noexcept {
  if (this != &other) {
    text_ = std::move(other.text_);
    other.text_.clear();
  }
  return *this;
}

bool FsPath::operator<(const FsPath& other) const {
  const size_t common = std::min(text_.size(), other.text_.size());
  const int order = std::memcmp(text_.data(), other.text_.data(), common);
  if (order != 0) return order < 0;
  return text_.size() < other.text_.size();
}

bool FsPath::IsRooted() const { return !text_.empty() && text_.front() == kPathSeparator; }

FsPath FsPath::ParentDir() const { return FsPath(ParentView(text_)); }

FsPath FsPath::LeafName() const { return FsPath(LeafView(text_)); }

FsPath FsPath::WithoutTrailingSeparators() const { return FsPath(TrimmedView(text_)); }

FsPath FsPath::Join(std::string_view component) const {
  component = BeforeNul(component);
  if (text_ == kCurrentDir && !component.empty()) return FsPath(component);
  const std::string_view base = TrimmedView(text_);
  FsPath joined;
  joined.text_.reserve(base.size() + 1 + component.size());
  joined.text_.append(base);
  if (!component.empty() && !base.empty() && base.back() != kPathSeparator) {
    joined.text_.push_back(kPathSeparator);
  }
  joined.text_.append(component);
  return joined;
}

FsPath FsPath::Join(const FsPath& component) const { return Join(component.text_); }

void FsPath::SplitComponents(std::vector<std::string>* out) const {
  if (out == nullptr) return;
  out->clear();
  for (std::string_view part : ComponentViews(text_)) out->emplace_back(part);
}

bool FsPath::AppendRelativeTail(const FsPath& child, FsPath* out) const {
  const std::vector<std::string_view> parent_parts = ComponentViews(text_);
  const std::vector<std::string_view> child_parts = ComponentViews(child.text_);
  if (parent_parts.empty() || parent_parts.size() >= child_parts.size()) {
    return false;
  }
  if (!std::equal(parent_parts.begin(), parent_parts.end(), child_parts.begin())) {
    return false;
  }
  if (out != nullptr) {
    for (size_t i = parent_parts.size(); i < child_parts.size(); ++i) {
      *out = out->Join(child_parts[i]);
    }
  }
  return true;
}

bool FsPath::HasParentReference() const {
  if (text_.find(kParentDir) == std::string::npos) return false;
  bool found = false;
  ForEachComponentFromLeaf(
      text_, [&](std::string_view c) { found = found || IsDotsAndSpaceWithParent(c); });
  return found;
}

std::string FsPath::AsciiTextOrEmpty() const {
  const bool ascii = std::all_of(text_.begin(), text_.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? text_ : std::string();
}

std::string FsPath::Utf8Text() const { return text_; }

FsPath FsPath::WithSeparatorsAs(char /*separator*/) const { return *this; }

}  // namespace files
