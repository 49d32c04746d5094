/*
 * Tests the making of parts in steps: relative operands first, then absolute ones against a fixed
 * root and through links in a temporary directory, and last whole operand lists through CheckParts
 * with the exact error text. Where a call is to fail, the part is not looked at, since its value
 * is then unspecified.
 */
#include "cli/check_parts.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "files/file_ops.h"
#include "files/scoped_temp_dir.h"
#include "gtest/gtest.h"

namespace payload {
namespace {

// Only a component that is exactly ".." climbs, so "..." and "..a" stay as names. "a/../.." is
// refused because the first ".." takes back a and nothing is left for the second.
TEST(RelativePartTest, WrittenAsTheManifestWritesPaths) {
  const struct {
    const char* operand;
    bool below;
    const char* part;
  } cases[] = {
      {"a", true, "a"},           {"./a", true, "a"},
      {"a/", true, "a"},          {"a//b/.", true, "a/b"},
      {"./a/./b//", true, "a/b"}, {"x/../a", true, "a"},
      {"a/b/..", true, "a"},      {".", true, ""},
      {"./", true, ""},           {"a/..", true, ""},
      {"..", false, ""},          {"../x", false, ""},
      {"a/../..", false, ""},     {"./../a", false, ""},
      {"...", true, "..."},       {"..a/b..", true, "..a/b.."},
      {"-", true, "-"},           {"new\nline/\xff", true, "new\nline/\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operand);
    // A value that no row expects, so that a call that returns true without writing the part would
    // fail.
    std::string part = "unset";
    EXPECT_EQ(RelativePart(c.operand, &part), c.below);
    if (c.below) {
      EXPECT_EQ(part, c.part);
    }
  }
}

// The first ".." in "/../srv/data/a" has nothing to take back and is dropped, leaving srv, data
// and a; past the root's srv and data, the part is a.
TEST(AbsolutePartTest, BelowTheRootByItsOwnPath) {
  const files::FsPath root("/srv/data");
  const struct {
    const char* operand;
    bool below;
    const char* part;
  } cases[] = {
      {"/srv/data", true, ""},
      {"/srv/data/", true, ""},
      {"/srv/data/a", true, "a"},
      {"//srv//data/./a/b/", true, "a/b"},
      {"/srv/x/../data/a", true, "a"},
      {"/../srv/data/a", true, "a"},
      {"/srv/data/a/../b", true, "b"},
      {"/srv/data/..", false, ""},
      {"/srv/database", false, ""},
      {"/srv/dat", false, ""},
      {"/srv", false, ""},
      {"/", false, ""},
      {"/etc/passwd", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operand);
    std::string part = "unset";
    EXPECT_EQ(AbsolutePart(c.operand, root, &part), c.below);
    if (c.below) {
      EXPECT_EQ(part, c.part);
    }
  }
}

// Written through a link that leads to the root, the rest of the path is
// taken as written: the link's own name is not part of it.
TEST(AbsolutePartTest, BelowTheRootThroughALinkToIt) {
  files::ScopedTempDir temp;
  ASSERT_FALSE(temp.path().empty());
  ASSERT_EQ(mkdir((temp.path() + "/root").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((temp.path() + "/root/sub").c_str(), 0755), 0);
  // The targets are relative, so they are resolved from the temporary directory that holds the
  // links.
  ASSERT_EQ(symlink("root", (temp.path() + "/link").c_str()), 0);
  ASSERT_EQ(symlink("root/sub", (temp.path() + "/to-sub").c_str()), 0);
  const files::FsPath root(temp.path() + "/root");
  std::string part;
  // No file f is made: the search stops at /link, which resolves to the root, and sub/f is taken
  // from the text.
  EXPECT_TRUE(AbsolutePart(temp.path() + "/link/sub/f", root, &part));
  EXPECT_EQ(part, "sub/f");
  EXPECT_TRUE(AbsolutePart(temp.path() + "/link", root, &part));
  EXPECT_EQ(part, "");
  // A link to a directory inside the root is not the root.
  EXPECT_FALSE(AbsolutePart(temp.path() + "/to-sub/f", root, &part));
  EXPECT_FALSE(AbsolutePart(temp.path() + "/elsewhere/f", root, &part));
}

TEST(CheckPartsTest, AnyWholeTreeMakesNoParts) {
  files::ScopedTempDir temp;
  ASSERT_FALSE(temp.path().empty());
  std::vector<std::string> parts;
  std::string error;
  // CheckParts takes the root from the working directory, so c/d comes out only when that is the
  // temporary directory.
  ASSERT_TRUE(CheckParts({"a/", "./b", temp.path() + "/c/d"}, &parts, &error)) << error;
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c/d"}));
  // One operand for the whole tree empties the list, though a was already in it.
  ASSERT_TRUE(CheckParts({"a", temp.path()}, &parts, &error)) << error;
  EXPECT_TRUE(parts.empty());
  ASSERT_TRUE(CheckParts({}, &parts, &error)) << error;
  EXPECT_TRUE(parts.empty());
  EXPECT_FALSE(CheckParts({"a", "/etc/bad\x1b"}, &parts, &error));
  EXPECT_EQ(error, "path outside the directory checked: /etc/bad\\x1b");
  EXPECT_FALSE(CheckParts({"../x"}, &parts, &error));
  EXPECT_EQ(error, "path outside the directory checked: ../x");
}

struct RefusedOperandsCase {
  std::vector<std::string> operands;
  const char* error;
};

// The operands of a check are judged here and nowhere else: the parse
// keeps them as given.
TEST(CheckPartsTest, EveryRefusalIsNamed) {
  // An error names the operand refused, not the first of the list: after ok it is ../bad that is
  // shown, with its escape byte as \x1b.
  files::ScopedTempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const RefusedOperandsCase cases[] = {
      {{""}, "an empty path given to --check"},
      {{"a", ""}, "an empty path given to --check"},
      {{".."}, "path outside the directory checked: .."},
      {{"./../a"}, "path outside the directory checked: ./../a"},
      {{"a/../../b"}, "path outside the directory checked: a/../../b"},
      {{"ok", "../bad\x1b"}, "path outside the directory checked: ../bad\\x1b"},
      {{"/"}, "path outside the directory checked: /"},
  };
  for (const RefusedOperandsCase& c : cases) {
    std::string trace;
    for (const std::string& operand : c.operands) trace += "[" + operand + "] ";
    SCOPED_TRACE(trace);
    std::vector<std::string> parts = {"left over"};
    std::string error;
    EXPECT_FALSE(CheckParts(c.operands, &parts, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace payload
