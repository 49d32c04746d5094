#include "walk/exclude.h"

#include <locale.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace walk {
namespace {

struct MatchCase {
  const char* pattern;
  const char* path;  // below the root
  bool excluded;     // the path itself, or a directory on its way
};

constexpr MatchCase kMatchCases[] = {
    // A name alone matches that name at any depth, and all below it.
    {".git", ".git", true},
    {".git", ".git/config", true},
    {".git", "src/.git/objects/ab", true},
    {".git", "src/.github", false},
    {".git", "x.git", false},
    {"__pycache__", "a/b/__pycache__/m.pyc", true},
    {"*.tmp", "a.tmp", true},
    {"*.tmp", "deep/er/a.tmp", true},
    {"*.tmp", "a.tmp.keep", false},
    {"*.tmp", "d.tmp/inside", true},
    // "*" of a name pattern takes leading dots too.
    {"*", ".hidden", true},
    {"?", "a", true},
    {"?", "ab", false},
    {"?", "x/a", true},
    // Classes, ranges, negation, and a quoted wildcard.
    {"[ab].txt", "b.txt", true},
    {"[ab].txt", "c.txt", false},
    {"[!ab].txt", "c.txt", true},
    {"[[:digit:]]*", "7up", true},
    {"[[:digit:]]*", "up7", false},
    {"file[0-9]", "d/file5", true},
    {"\\*", "*", true},
    {"\\*", "a", false},
    // A pattern with "/" is the whole path below the root; "*" stops at "/".
    {"build/*", "build/out.o", true},
    {"build/*", "build/sub/deep.o", true},  // build/sub itself is excluded
    {"build/*", "build", false},
    {"build/*", "src/build/x", false},
    {"logs/*.gz", "logs/a.gz", true},
    {"logs/*.gz", "logs/old/a.gz", false},
    {"logs/*.gz", "logs/a.gzip", false},
    {"*/cache", "a/cache", true},
    {"*/cache", "a/cache/f", true},
    {"*/cache", "a/b/cache", false},
    {"a/b", "a/b", true},
    {"a/b", "a/bc", false},
    {"a/b", "x/a/b", false},
    // A leading "/" or "./" starts at the root, and then a bare name too.
    {"/build", "build", true},
    {"/build", "build/x", true},
    {"/build", "src/build", false},
    {"./build", "build/x", true},
    {"./build", "src/build", false},
    // Names that are not UTF-8 are bytes like any others.
    {"*", "\xff\xfe", true},
    {"*.tmp", "dir\xc3/\x80x.tmp", true},
    {"?", "\xff", true},
    {"a?b", "a\377b", true},
    {"[\x80-\xff]*", "\xe9t\xe9", true},
    {"[\x80-\xff]*", "ete", false},
    {"d\xff/*", "d\xff/f", true},
    // "?" is one byte, not one character, whatever the locale.
    {"a?b", "a\303\251b", false},
    {"a??b", "a\303\251b", true},
};

// Each case asked both ways: of the whole path, as a check asks of a
// manifest's records, and entry by entry from the root down, as the walk
// asks (never of what is below an excluded directory). The two agree.
TEST(ExcludeRulesTest, PatternsAgainstPaths) {
  for (const MatchCase& c : kMatchCases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + c.path);
    ExcludeRules rules;
    std::string error;
    ASSERT_TRUE(rules.Add(c.pattern, &error)) << error;
    EXPECT_EQ(rules.ExcludesPathOrAbove(c.path), c.excluded);
    // Another process walks by the rules its patterns make.
    ExcludeRules rebuilt;
    for (const std::string& pattern : rules.Patterns()) {
      ASSERT_TRUE(rebuilt.Add(pattern, &error)) << error;
    }
    EXPECT_EQ(rebuilt.ExcludesPathOrAbove(c.path), c.excluded) << "rebuilt from its patterns";

    const std::string path = c.path;
    bool walked_past = false;
    size_t start = 0;
    for (size_t slash = path.find('/');; slash = path.find('/', start)) {
      const std::string dir = path.substr(0, start == 0 ? 0 : start - 1);
      const std::string name =
          path.substr(start, slash == std::string::npos ? slash : slash - start);
      walked_past = walked_past || rules.ExcludesEntry(dir, name);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    EXPECT_EQ(walked_past, c.excluded) << "entry by entry";
  }
}

// A manifest's text may hold a NUL, which no name on disk can: such a
// record is never taken for an excluded one.
TEST(ExcludeRulesTest, PathWithNulIsNeverExcluded) {
  ExcludeRules rules;
  std::string error;
  ASSERT_TRUE(rules.Add("a", &error));
  EXPECT_TRUE(rules.ExcludesPathOrAbove("a/b"));
  EXPECT_FALSE(rules.ExcludesPathOrAbove(std::string_view("a/b\0c", 5)));
}

TEST(ExcludeRulesTest, NoRulesExcludeNothing) {
  ExcludeRules rules;
  EXPECT_TRUE(rules.is_empty());
  EXPECT_FALSE(rules.ExcludesEntry("", "a"));
  EXPECT_FALSE(rules.ExcludesPathOrAbove("a/b"));
}

TEST(ExcludeRulesTest, AnyOfSeveralPatterns) {
  ExcludeRules rules;
  std::string error;
  ASSERT_TRUE(rules.Add("*.o", &error));
  ASSERT_TRUE(rules.Add("docs/*", &error));
  EXPECT_FALSE(rules.is_empty());
  EXPECT_TRUE(rules.ExcludesEntry("src", "a.o"));
  EXPECT_TRUE(rules.ExcludesEntry("docs", "index.html"));
  EXPECT_FALSE(rules.ExcludesEntry("src", "a.c"));
  EXPECT_FALSE(rules.ExcludesEntry("", "docs"));
}

struct RefusedCase {
  std::string_view pattern;
  const char* error;
};

TEST(ExcludeRulesTest, RefusesPatternsThatCannotMatch) {
  const RefusedCase cases[] = {
      {"", "an exclude pattern is empty"},
      {"/", "an exclude pattern ends in /"},
      {"build/", "an exclude pattern ends in /"},
      {std::string_view("a\0b", 3), "an exclude pattern holds a NUL byte"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    ExcludeRules rules;
    std::string error;
    EXPECT_FALSE(rules.Add(c.pattern, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(rules.is_empty());
  }
}

// A process that set a UTF-8 locale matches exactly as one in the C locale.
TEST(ExcludeRulesTest, LocaleChangesNothing) {
  const char* previous = setlocale(LC_ALL, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale here";
  ExcludeRules rules;
  std::string error;
  ASSERT_TRUE(rules.Add("a?b", &error));
  ASSERT_TRUE(rules.Add("*.tmp", &error));
  const bool multibyte_as_one = rules.ExcludesEntry("", "a\303\251b");
  const bool invalid_matches = rules.ExcludesEntry("", "\xff.tmp");
  setlocale(LC_ALL, saved.c_str());
  EXPECT_FALSE(multibyte_as_one);
  EXPECT_TRUE(invalid_matches);
}

struct LinesCase {
  const char* name;
  std::string_view text;
  std::vector<const char*> excluded;
  std::vector<const char*> kept;
};

TEST(AddExcludeLinesTest, OnePatternALine) {
  const LinesCase cases[] = {
      {"plain", "*.o\nbuild\n", {"a.o", "build/x"}, {"a.c"}},
      {"no final line feed", "*.o\nbuild", {"a.o", "build/x"}, {"a.c"}},
      {"carriage returns", "*.o\r\nbuild\r\n", {"a.o", "build"}, {"build\r"}},
      {"empty lines", "\n\n*.o\n\n", {"a.o"}, {"a.c"}},
      {"comments", "# *.o\n*.c\n", {"x.c"}, {"a.o", "# *.o"}},
      {"a hash written as a class", "[#]notes\n", {"#notes"}, {"notes"}},
      {"spaces belong to the pattern", " a \n", {" a "}, {"a"}},
      {"empty text", "", {}, {"a"}},
  };
  for (const LinesCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExcludeRules rules;
    std::string error;
    ASSERT_TRUE(AddExcludeLines(c.text, &rules, &error)) << error;
    for (const char* path : c.excluded) EXPECT_TRUE(rules.ExcludesPathOrAbove(path)) << path;
    for (const char* path : c.kept) EXPECT_FALSE(rules.ExcludesPathOrAbove(path)) << path;
  }
}

TEST(AddExcludeLinesTest, NamesTheLineRefused) {
  ExcludeRules rules;
  std::string error;
  EXPECT_FALSE(AddExcludeLines("*.o\n# fine\nout/\n*.c\n", &rules, &error));
  EXPECT_EQ(error, "line 3: an exclude pattern ends in /");
  EXPECT_TRUE(rules.ExcludesPathOrAbove("a.o"));
  EXPECT_FALSE(rules.ExcludesPathOrAbove("a.c"));
}

}  // namespace
}  // namespace walk
