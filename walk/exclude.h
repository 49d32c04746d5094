// ExcludeRules: which paths of a walk are left out, by shell patterns
// (fnmatch). A pattern without "/" is matched against each name at any
// depth ("*.tmp", ".git"); a pattern with "/" against the whole path below
// the root ("build/*", "logs/*.gz"), where a "*", "?" or "[...]" never
// matches a "/", and a leading "/" or "./" only says that the pattern
// starts at the root. A "\" makes the byte after it plain ("\*").
// An entry that matches is neither walked nor recorded, nor is anything
// below it. The decision depends on the path alone, never on the type of
// the entry, the order of a listing, the threads or the locale: patterns
// and names are matched byte by byte, so a name that is not UTF-8 matches
// "*" and "?" is one byte, not one character. Nothing here touches the
// disk or logs.
#ifndef WALK_EXCLUDE_H_
#define WALK_EXCLUDE_H_

#include <string>
#include <string_view>
#include <vector>

namespace walk {

class ExcludeRules {
 public:
  // Adds one pattern. False, with `error` saying why and the rules left as
  // they were, for a pattern that could never match a path: an empty one,
  // one that holds a NUL byte, or one that ends in "/" (paths are matched,
  // not types: "build" leaves out the directory and all below it).
  bool Add(std::string_view pattern, std::string* error);

  bool is_empty() const { return names_.empty() && paths_.empty(); }

  // Patterns that, each given to Add, make rules that leave out exactly
  // what these do: for another process that must walk by the same rules.
  std::vector<std::string> Patterns() const;

  // Whether the entry `name` of the directory at `dir_path` (below the
  // root, components joined by "/"; empty for the root) is left out. The
  // walk asks this of each entry it lists, before anything else is done
  // with it; what lies below the entry is then never listed.
  bool ExcludesEntry(std::string_view dir_path, std::string_view name) const;

  // Whether `path` (below the root) or a directory on its way is left out,
  // as a walk would have left it out: for the records of a manifest handed
  // back. A path that holds a NUL byte names no file and is never left out.
  bool ExcludesPathOrAbove(std::string_view path) const;

 private:
  bool MatchesName(const std::string& name) const;
  bool MatchesPath(const std::string& path) const;

  std::vector<std::string> names_;  // Patterns without "/".
  std::vector<std::string> paths_;  // Patterns with "/", a leading "/" or "./" removed.
};

// Adds the patterns of an exclude file's `text`, one a line: a line ends at
// "\n", a "\r" before it is dropped (a file written on another system), and
// empty lines and lines whose first byte is "#" are skipped (a pattern that
// starts with "#" is written "[#]..."). Spaces are part of the pattern. False
// at the first line that Add refuses, with `error` naming its number and
// the reason; the lines before it have been added.
bool AddExcludeLines(std::string_view text, ExcludeRules* rules, std::string* error);

}  // namespace walk

#endif  // WALK_EXCLUDE_H_
