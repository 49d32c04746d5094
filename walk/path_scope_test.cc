/*
 * Both tests drive PathScope from tables: the first puts many paths to one shared scope, the
 * second builds a scope per row and compares its kept parts, order included. Each row is traced,
 * so a failure shows its input and later rows still run.
 */
#include "walk/path_scope.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace walk {
namespace {

TEST(PathScopeTest, KeepsWhatIsAtOrBelowAPartAndTheDirectoriesOnTheWay) {
  // "a-b" and "a.txt" sort between "a" and "a/…": a search for the part
  // before a path would find them, not "a".
  const PathScope scope({"sub/dir", "a", "a-b", "top.txt"});
  const struct {
    const char* path;
    bool is_dir;
    // Differs from `covered` only for "sub" as a directory, where the search from "sub/" lands on
    // "sub/dir". For "\xff" that search runs past the last part, so Keeps must test for the end
    // first.
    bool kept;
    bool covered;
  } cases[] = {
      {"a", false, true, true},           {"a", true, true, true},
      {"a/x", false, true, true},         {"a/x/y", true, true, true},
      {"a-b", false, true, true},         {"a-b/c", false, true, true},
      {"a.txt", false, false, false},     {"ab", true, false, false},
      {"top.txt", false, true, true},     {"top.txt/x", false, true, true},
      {"top", true, false, false},        {"sub", true, true, false},  // on the way to sub/dir
      {"sub", false, false, false},                                    // a file is never on the way
      {"sub/dir", true, true, true},      {"sub/dir/f", false, true, true},
      {"sub/dirt", true, false, false},   {"sub/di", true, false, false},
      {"sub/other", false, false, false}, {"su", true, false, false},
      {"b", true, false, false},          {"\xff", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.is_dir ? "/" : ""));
    EXPECT_EQ(scope.Keeps(c.path, c.is_dir), c.kept);
    EXPECT_EQ(scope.Covers(c.path), c.covered);
  }
}

TEST(PathScopeTest, PartsBelowOthersAreFoldedIntoThemAndTheRestSorted) {
  const struct {
    std::vector<std::string> given;
    // In the second row "a/c" sorts after "a-b" and "a-b/d", so comparing it with the last kept
    // part alone would miss "a".
    std::vector<std::string> kept;
  } cases[] = {
      {{"a/b", "a"}, {"a"}},
      {{"a", "a-b", "a/c", "a-b/d"}, {"a", "a-b"}},
      {{"b", "a", "b"}, {"a", "b"}},
      {{"x/y/z", "x/y", "x/yy"}, {"x/y", "x/yy"}},
      {{"\xff", "z", "a"}, {"a", "z", "\xff"}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string& part : c.given) trace += "[" + part + "] ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(PathScope(c.given).parts(), c.kept);
  }
}

}  // namespace
}  // namespace walk
