// The operands of `payload --check PATH...`: each names a part of the tree,
// as a path relative to the root (the directory -C names, or the current
// one), the way the manifest's paths are written. They are made into that
// form here: "./a", "a/", "a//b/." and "x/../a" name the same part as "a"
// and "a/b"; ".", "./" or the root's own absolute path name the whole tree.
// A ".." is taken as written (the manifest's paths are names, not links),
// and one that climbs above the root is refused. An absolute path names a
// part when it lies below the root: written through the root's own path,
// or through a link that leads to the root (the first of its leading
// directories that resolves to the root is where the part begins, and the
// rest is taken as written).
#ifndef CLI_CHECK_PARTS_H_
#define CLI_CHECK_PARTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "files/path.h"

namespace payload {

// The relative `operand` as a path below the root into *part: components
// joined by "/", empty for the root itself. False, *part unspecified, when
// it climbs above the root. Pure. REQUIRES: operand is not rooted.
bool RelativePart(std::string_view operand, std::string* part);

// The absolute `operand` as a path below `root` (absolute, links resolved,
// as getcwd(3) gives the working directory) into *part, as RelativePart
// makes it. False, *part unspecified, when it lies outside the root.
// Asks the file system only to resolve leading directories that are not
// written through the root's own path. REQUIRES: operand is rooted.
bool AbsolutePart(std::string_view operand, const files::FsPath& root, std::string* part);

// Every operand as a part of the tree below the working directory, into
// *parts: empty when one of them is the whole tree. This is where the
// operands of a check are judged, the only place. False with `error`
// holding one line (the operand shown as a log line shows a path) when one
// is empty or lies outside the tree, or when the working directory cannot
// be told.
bool CheckParts(const std::vector<std::string>& operands, std::vector<std::string>* parts,
                std::string* error);

}  // namespace payload

#endif  // CLI_CHECK_PARTS_H_
