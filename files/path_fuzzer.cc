// Feeds arbitrary bytes, as a hostile tree could name its entries, through
// the path operations and checks the properties the rest of the tool relies
// on: no NUL survives, repeated parents reach a fixed point, components are
// never empty, and a path built from a root and names always relates back
// to that root with exactly those names, which is how manifest paths are
// made.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "files/path.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckOperations(const files::FsPath& path) {
  Require(path.text().find('\0') == std::string::npos);
  const files::FsPath trimmed = path.WithoutTrailingSeparators();
  Require(trimmed.WithoutTrailingSeparators() == trimmed);

  files::FsPath cur = path;
  size_t steps = 0;
  while (cur.ParentDir() != cur) {
    Require(cur.ParentDir().text().size() <= cur.text().size() || cur.is_empty() ||
            cur.ParentDir().text() == files::kCurrentDirText);
    cur = cur.ParentDir();
    Require(++steps <= path.text().size() + 1);
  }
  Require(cur.text() == "." || cur.text() == "/" || cur.text() == "//");

  std::vector<std::string> parts;
  path.SplitComponents(&parts);
  for (size_t i = 0; i < parts.size(); ++i) {
    Require(!parts[i].empty());
    if (i > 0) Require(parts[i].find('/') == std::string::npos);
  }
  if (path.text().find("..") == std::string::npos) Require(!path.HasParentReference());
  Require(path.Utf8Text() == path.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckOperations(files::FsPath(input.data(), input.size()));

  // Split the input at NUL into names, drop what a walk never gives as an
  // entry's name (empty names, names with a separator, "." and ".."), and
  // build a path below a root from the rest.
  const files::FsPath root("/w/.");
  files::FsPath child = root;
  std::string expected;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view name = input.substr(start, end - start);
    if (!name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..") {
      child = child.Join(name);
      if (!expected.empty()) expected += '/';
      expected += name;
    }
    start = end + 1;
  }
  CheckOperations(child);
  files::FsPath tail;
  Require(root.AppendRelativeTail(child, &tail) == !expected.empty());
  Require(tail.text() == expected);

  const files::FsPath a(input.substr(0, size / 2));
  const files::FsPath b(input.substr(size / 2));
  Require((a < b) + (b < a) + (a == b) == 1);
  return 0;
}
