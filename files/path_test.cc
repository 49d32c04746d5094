/*
 * Exercises the FsPath value type from construction and ordering through splitting, joining and
 * relating paths, purely in memory. Most tests walk a table of literal inputs and expected texts;
 * the trace set for each row names it in a failure, and the non-fatal expectations let later rows
 * still run. Parent, leaf and component tests draw on one shared table, so a path's three views
 * are stated side by side and must agree with each other.
 */
#include "files/path.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace files {
namespace {

using Parts = std::vector<std::string>;

TEST(FsPathTest, ConstructionKeepsBytesBeforeFirstNul) {
  const char bytes[] = {'a', '\0', 'b'};
  // The explicit size carries the NUL and the "b" into the string. Built from a bare C string it
  // would end at "a", and the cut at the NUL would go untested.
  const std::string with_nul(bytes, sizeof bytes);
  struct Case {
    const char* name;
    FsPath path;
    const char* expected;
  };
  const Case cases[] = {
      {"pointer and length", FsPath(bytes, sizeof bytes), "a"},
      {"string view", FsPath(std::string_view(with_nul)), "a"},
      {"C string", FsPath("a/b"), "a/b"},
      {"null C string", FsPath(static_cast<const char*>(nullptr)), ""},
      {"leading NUL", FsPath(std::string_view("\0x", 2)), ""},
      {"default", FsPath(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path.text(), c.expected);
    EXPECT_EQ(c.path.is_empty(), std::string(c.expected).empty());
  }
  EXPECT_NE(FsPath(), FsPath("."));
}

TEST(FsPathTest, MovedFromPathIsEmpty) {
  // The text is longer than the in-place buffers of common standard libraries, so the move hands
  // over heap storage rather than copying a few bytes.
  FsPath source("some/long/path/that/is/not/small/string/optimised");
  FsPath target(std::move(source));
  EXPECT_TRUE(source.is_empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.text(), "some/long/path/that/is/not/small/string/optimised");
  FsPath assigned("x");
  assigned = std::move(target);
  EXPECT_TRUE(target.is_empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.text(), "some/long/path/that/is/not/small/string/optimised");
}

TEST(FsPathTest, ComparesBytesAsUnsigned) {
  std::vector<FsPath> paths = {FsPath("ab"), FsPath("a0"),    FsPath("a/b"),  FsPath("a-b"),
                               FsPath("a"),  FsPath("a\xff"), FsPath("a\x01")};
  std::sort(paths.begin(), paths.end());
  // The bytes after the shared "a" run 0x01, "-" 0x2d, "/" 0x2f, "0" 0x30, "b" 0x62, 0xff, and the
  // bare "a" leads as a proper prefix. With signed bytes 0xff would be -1 and sort ahead of 0x01.
  const char* expected[] = {"a", "a\x01", "a-b", "a/b", "a0", "ab", "a\xff"};
  // Fatal, because the loop below indexes both sequences by the size of the first.
  ASSERT_EQ(paths.size(), std::size(expected));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(paths[i].text(), expected[i]);
  }
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  constexpr Case kCases[] = {
      {"a", "a", true}, {"a/", "a", false}, {"./a", "a", false}, {"A", "a", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(FsPath(c.a) == FsPath(c.b), c.equal);
    EXPECT_EQ(FsPath(c.a) != FsPath(c.b), !c.equal);
    // No path is less than itself; std::sort needs this of its ordering.
    EXPECT_FALSE(FsPath(c.a) < FsPath(c.a));
  }
}

TEST(FsPathTest, IsRooted) {
  struct Case {
    const char* path;
    bool rooted;
  };
  constexpr Case kCases[] = {{"", false},   {"/", true},    {"//", true},  {"/a", true},
                             {"a/", false}, {"./a", false}, {"\\a", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FsPath(c.path).IsRooted(), c.rooted);
  }
}

// Parent, leaf and components of the same paths, one row each.
struct ShapeCase {
  const char* path;
  const char* parent;
  const char* leaf;
  std::vector<std::string> components;
};

// "///" and "///a" differ on purpose. The first is nothing but separators and trims to "/", while
// the second is cut before its last separator, which leaves "//", a root of its own. A "." is
// dropped only where the walk up ends, so "./a" gives just "a" but "a/./b" keeps its middle
// component.
std::vector<ShapeCase> ShapeCases() {
  return {
      {"", ".", "", {}},
      {".", ".", ".", {}},
      {"..", ".", "..", {".."}},
      {"/", "/", "/", {"/"}},
      {"//", "//", "//", {"//"}},
      {"///", "/", "/", {"/"}},
      {"a", ".", "a", {"a"}},
      {"a//", ".", "a", {"a"}},
      {"/a/", "/", "a", {"/", "a"}},
      {"//a", "//", "a", {"//", "a"}},
      {"///a", "//", "a", {"//", "a"}},
      {"a/b/", "a", "b", {"a", "b"}},
      {"/x//y", "/x", "y", {"/", "x", "y"}},
      {"./a", ".", "a", {"a"}},
      {"a/./b", "a/.", "b", {"a", ".", "b"}},
      {"payload.json", ".", "payload.json", {"payload.json"}},
      {"a\\b", ".", "a\\b", {"a\\b"}},
      {"/a/../b", "/a/..", "b", {"/", "a", "..", "b"}},
  };
}

TEST(FsPathTest, ParentDir) {
  for (const ShapeCase& c : ShapeCases()) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FsPath(c.path).ParentDir().text(), c.parent);
  }
}

TEST(FsPathTest, ParentDirReachesAFixedPoint) {
  for (const ShapeCase& c : ShapeCases()) {
    SCOPED_TRACE(c.path);
    FsPath cur(c.path);
    // The step limit turns a parent chain that never settles into a failed expectation instead of
    // a hang. The rows need at most three steps: "/a/../b", "/a/..", "/a", "/".
    for (int step = 0; step < 16 && cur.ParentDir() != cur; ++step) cur = cur.ParentDir();
    EXPECT_TRUE(cur.text() == "." || cur.text() == "/" || cur.text() == "//") << cur.text();
  }
}

TEST(FsPathTest, LeafName) {
  for (const ShapeCase& c : ShapeCases()) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FsPath(c.path).LeafName().text(), c.leaf);
  }
}

TEST(FsPathTest, SplitComponents) {
  for (const ShapeCase& c : ShapeCases()) {
    SCOPED_TRACE(c.path);
    // Starts non-empty to show that the old contents are replaced, even by paths with no
    // components such as "." and "".
    Parts parts = {"stale"};
    FsPath(c.path).SplitComponents(&parts);
    EXPECT_EQ(parts, c.components);
  }
  FsPath("a/b").SplitComponents(nullptr);  // Must not crash.
}

TEST(FsPathTest, WithoutTrailingSeparators) {
  struct Case {
    const char* path;
    const char* trimmed;
  };
  constexpr Case kCases[] = {
      {"", ""},    {"a", "a"},       {"a/", "a"},    {"a//", "a"},  {"/a/", "/a"},
      {"/", "/"},  {"//", "//"},     {"///", "/"},   {"////", "/"}, {"//a//", "//a"},
      {"./", "."}, {"a/b//", "a/b"}, {"a\\", "a\\"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const FsPath path(c.path);
    EXPECT_EQ(path.WithoutTrailingSeparators().text(), c.trimmed);
    EXPECT_EQ(path.text(), c.path);  // The source is unchanged.
  }
}

TEST(FsPathTest, Join) {
  struct Case {
    const char* path;
    std::string_view component;
    const char* joined;
  };
  // The shortcut for "." compares the untrimmed text, so "./" joined with "x" keeps its prefix and
  // gives "./x". The component is cut at its NUL before that check: "\0x" counts as empty and
  // leaves ".". Components holding a NUL are given with a length, since a view of the bare literal
  // would stop there.
  constexpr Case kCases[] = {
      {".", "x", "x"},     {".", "", "."},          {"", "x", "x"},
      {"/", "x", "/x"},    {"//", "x", "//x"},      {"a//", "x", "a/x"},
      {"a/", "", "a"},     {"./", "x", "./x"},      {"a", "/x", "a//x"},
      {"/w", ".", "/w/."}, {"/w/.", "f", "/w/./f"}, {"a", {"b\0c", 3}, "a/b"},
      {"", "", ""},        {"a", "b/c", "a/b/c"},   {".", {"\0x", 2}, "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " + " + std::string(c.component));
    EXPECT_EQ(FsPath(c.path).Join(c.component).text(), c.joined);
    EXPECT_EQ(FsPath(c.path).Join(FsPath(c.component)).text(), c.joined);
  }
}

TEST(FsPathTest, AppendRelativeTail) {
  struct Case {
    const char* path;
    const char* child;
    const char* out_before;
    bool below;
    const char* out_after;
  };
  // Matching is by whole components, so "/a" is not above "/ab" although its text is a prefix. For
  // "/w/." the parts are "/", "w", "."; the child has the same three and then "sub" and "f", which
  // are joined as "sub/f".
  constexpr Case kCases[] = {
      {"/w/.", "/w/./sub/f", "", true, "sub/f"},
      {"/a", "/a", "", false, ""},
      {"/a", "/a/b", "", true, "b"},
      {"/a", "/ab", "", false, ""},
      {"/a/", "/a/b/c", "", true, "b/c"},
      {".", "a/b", "", false, ""},
      {"/", "/x", "", true, "x"},
      {"/a", "a/b", "", false, ""},
      {"a", "a/b", "", true, "b"},
      {"/a", "/a/b", "pre", true, "pre/b"},   // Appended, not replaced.
      {"/a", "/c/b", "keep", false, "keep"},  // Untouched on false.
      {"/a/b", "/a", "", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " above " + c.child);
    FsPath out(c.out_before);
    EXPECT_EQ(FsPath(c.path).AppendRelativeTail(FsPath(c.child), &out), c.below);
    EXPECT_EQ(out.text(), c.out_after);
    // A null output must give the same answer, so callers can ask about the relation alone.
    EXPECT_EQ(FsPath(c.path).AppendRelativeTail(FsPath(c.child), nullptr), c.below);
  }
}

TEST(FsPathTest, HasParentReference) {
  struct Case {
    const char* path;
    bool refers;
  };
  // "/a/..b" and "b..c" contain ".." and so get past the early text search, then fail because the
  // component holds other characters. ". ." has only dots and a space, but its dots are not
  // adjacent.
  constexpr Case kCases[] = {
      {"/a/../b", true}, {"/a/...", true},  {"/a/ ..", true},  {"a/..", true},
      {"..", true},      {"/a/.. ", true},  {"\t..\n", true},  {"../a", true},
      {"/a/..b", false}, {"/a/b..", false}, {"/a/./b", false}, {"/a/.", false},
      {"b..c", false},   {". .", false},    {"", false},       {"a/b", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FsPath(c.path).HasParentReference(), c.refers);
  }
}

TEST(FsPathTest, TextForms) {
  struct Case {
    const char* path;
    const char* ascii;
  };
  // 0x7f is the highest byte accepted and 0x80 the lowest refused; one such byte empties the whole
  // ASCII result. "a\x80" is not valid UTF-8, yet Utf8Text still returns it unchanged, as it does
  // no checking.
  constexpr Case kCases[] = {
      {"", ""}, {"a/b c", "a/b c"}, {"\x7f", "\x7f"}, {"caf\xc3\xa9", ""}, {"a\x80", ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const FsPath path(c.path);
    EXPECT_EQ(path.AsciiTextOrEmpty(), c.ascii);
    EXPECT_EQ(path.Utf8Text(), c.path);
    EXPECT_EQ(path.WithSeparatorsAs('\\').text(), c.path);
    EXPECT_EQ(path.WithSeparatorsAs(kPathSeparator).text(), c.path);
  }
}

}  // namespace
}  // namespace files
