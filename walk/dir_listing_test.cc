#include "walk/dir_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "walk/exclude.h"

namespace walk {
namespace {

ListedEntry Entry(const char* name, bool is_dir) {
  ListedEntry entry;
  entry.name = name;
  entry.is_dir = is_dir;
  return entry;
}

// Sorted, the entries must give the byte order of the paths that a walk
// makes of them: a directory's name followed by "/" and its entries.
TEST(SortsBeforeTest, GivesTheByteOrderOfFullPaths) {
  // Each entry's path as a walk would make it, a directory with a child.
  auto path_of = [](const ListedEntry& entry) {
    return entry.is_dir ? entry.name + "/x" : entry.name;
  };
  // Names that are prefixes of others, followed by bytes below "/" and
  // above it, as a file and as a directory (one of them per table: a
  // directory lists a name once).
  const std::vector<ListedEntry> tables[] = {
      {Entry("a0", false), Entry("a", true), Entry("a.b", false), Entry("a-b", false),
       Entry("a b", false), Entry("B", false), Entry("ab", true), Entry("\xff", false),
       Entry("a\x01", false), Entry("aa", false), Entry("b", true)},
      {Entry("x", false), Entry("x y", false), Entry("x-1", false), Entry("x.txt", false),
       Entry("x0", false), Entry("x!", true), Entry("x.d", true)},
      {Entry("x", true), Entry("x y", false), Entry("x-1", false), Entry("x.txt", false),
       Entry("x0", false), Entry("x.d", true)},
  };
  for (const std::vector<ListedEntry>& entries : tables) {
    SCOPED_TRACE("the table with " + entries[0].name + (entries[0].is_dir ? "/" : ""));
    std::vector<ListedEntry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(), SortsBefore);
    for (size_t i = 1; i < sorted.size(); ++i) {
      SCOPED_TRACE(sorted[i - 1].name + " then " + sorted[i].name);
      EXPECT_LT(path_of(sorted[i - 1]), path_of(sorted[i]));
    }
    // The same for every pair, either way round.
    for (const ListedEntry& a : entries) {
      for (const ListedEntry& b : entries) {
        SCOPED_TRACE(a.name + " against " + b.name);
        EXPECT_EQ(SortsBefore(a, b), path_of(a) < path_of(b));
      }
    }
  }
}

// A name the listing gave twice is kept once, wherever the two stood.
TEST(SortsBeforeTest, ANameListedTwiceIsKeptOnce) {
  std::vector<ListedEntry> entries = {Entry("b", false), Entry("a", true), Entry("c", false),
                                      Entry("b", false), Entry("a", true), Entry("b", false)};
  SortListing(&entries);
  std::vector<std::string> names;
  for (const ListedEntry& entry : entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ListSortedTest, ListsTypesLinksAndIdentities) {
  files::ScopedTempDir dir;
  const std::string base = dir.path();
  ASSERT_FALSE(base.empty());
  ASSERT_EQ(mkdir((base + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("sub", (base + "/link").c_str()), 0);
  // Its status cannot be read through the link, so the listing leaves the type at 0 but still
  // marks it as a link.
  ASSERT_EQ(symlink("missing", (base + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0600), 0);
  const int file = open((base + "/sub.txt").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  close(file);

  const int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<char> buffer;
  std::vector<ListedEntry> entries;
  EXPECT_TRUE(ListSorted(fd, /*sizes=*/false, nullptr, "", &buffer, &entries));
  close(fd);

  struct stat sub;
  ASSERT_EQ(stat((base + "/sub").c_str(), &sub), 0);
  struct Expected {
    const char* name;
    bool is_dir;
    bool is_link;
    mode_t type;
  };
  // "sub.txt" stands before "sub" because the directory compares as "sub/", and '.' is less than
  // '/'.
  const Expected expected[] = {
      {"dangling", false, true, 0},  {"fifo", false, false, S_IFIFO},
      {"link", true, true, S_IFDIR}, {"sub.txt", false, false, S_IFREG},
      {"sub", true, false, S_IFDIR},
  };
  // This must stop the test on a mismatch, since the loop below indexes `expected` by the position
  // in `entries`.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].is_dir, expected[i].is_dir);
    EXPECT_EQ(entries[i].is_link, expected[i].is_link);
    EXPECT_EQ(entries[i].type, expected[i].type);
    // One stat of "sub" serves both directories: "link" is followed, so it must carry the identity
    // of its target, not its own.
    if (entries[i].is_dir) {
      EXPECT_EQ(entries[i].id.device, sub.st_dev);
      EXPECT_EQ(entries[i].id.inode, sub.st_ino);
    }
  }
}

// Excluded entries are dropped from the listing, by name or by their path
// below the root, which is the directory's path and the name.
TEST(ListSortedTest, LeavesOutExcludedEntries) {
  files::ScopedTempDir dir;
  const std::string base = dir.path();
  ASSERT_FALSE(base.empty());
  ASSERT_EQ(mkdir((base + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((base + "/keep").c_str(), 0700), 0);
  ASSERT_EQ(symlink("sub", (base + "/link").c_str()), 0);
  for (const char* name : {"/a.txt", "/b.dat", "/c.dat"}) {
    const int file = open((base + name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    close(file);
  }
  walk::ExcludeRules rules;
  std::string error;
  ASSERT_TRUE(rules.Add("*.txt", &error));
  ASSERT_TRUE(rules.Add("sub", &error));
  ASSERT_TRUE(rules.Add("top/link", &error));
  ASSERT_TRUE(rules.Add("top/c.*", &error));
  walk::ExcludeRules none;

  struct ListCase {
    const char* dir_path;
    const walk::ExcludeRules* excludes;
    std::vector<std::string> names;
  };
  // `dir_path` is only text put before the names; the same directory on disk is listed each time.
  // Under "top", the path rules catch "top/link" and "top/c.dat", while the name rules drop
  // "a.txt" and "sub", leaving two entries. Under "other/top" the path is "other/top/link", which
  // a rule for the whole path does not match. `none` is not null but holds no rules, and must act
  // like null.
  const ListCase cases[] = {
      {"", nullptr, {"a.txt", "b.dat", "c.dat", "keep", "link", "sub"}},
      {"", &none, {"a.txt", "b.dat", "c.dat", "keep", "link", "sub"}},
      {"", &rules, {"b.dat", "c.dat", "keep", "link"}},
      {"top", &rules, {"b.dat", "keep"}},
      {"other/top", &rules, {"b.dat", "c.dat", "keep", "link"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(std::string("in \"") + c.dir_path + "\"" +
                 (c.excludes == &rules ? " with rules" : ""));
    // Each case needs a fresh descriptor: reading the records moves its offset to the end, so a
    // second listing on the same one would come back empty.
    const int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<char> buffer;
    std::vector<ListedEntry> entries;
    EXPECT_TRUE(ListSorted(fd, /*sizes=*/true, c.excludes, c.dir_path, &buffer, &entries));
    close(fd);
    std::vector<std::string> names;
    for (const ListedEntry& entry : entries) names.push_back(entry.name);
    EXPECT_EQ(names, c.names);
  }
}

// The compact listing keeps of every entry what a ListedEntry holds: the
// name (with its NUL after it), the type, whether it is a directory or a
// link, a directory's identity and a file's size; sorted in the walk's
// order, among names that are prefixes of each other and names of the
// longest length.
TEST(ListSortedTest, TheCompactListingKeepsEverythingTheWalkUses) {
  files::ScopedTempDir dir;
  const std::string base = dir.path();
  ASSERT_FALSE(base.empty());
  const std::string longest(255, 'n');
  ASSERT_EQ(mkdir((base + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((base + "/" + longest).c_str(), 0700), 0);
  ASSERT_EQ(symlink("a", (base + "/link").c_str()), 0);
  ASSERT_EQ(symlink("missing", (base + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0600), 0);
  std::vector<std::string> files = {"a b", "a.txt", "a0", "\xff", std::string(255, 'm')};
  for (int i = 0; i < 200; ++i) {
    std::string name = "f";
    name += std::to_string(i * 7919 % 1000);
    files.push_back(name);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(files::WriteTestFile(base + "/" + files[i], std::string(i, 'x')));
  }
  struct stat a_status;
  ASSERT_EQ(stat((base + "/a").c_str(), &a_status), 0);
  const int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<char> buffer;
  DirListing listing;
  EXPECT_TRUE(ListSorted(fd, /*sizes=*/true, nullptr, "", &buffer, &listing));
  close(fd);
  ASSERT_EQ(listing.size(), files.size() + 5);
  for (size_t i = 0; i < listing.size(); ++i) {
    const ListedEntry entry = listing.entry(i);
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(std::string(listing.c_name(i)), entry.name);
    if (i > 0) {
      EXPECT_TRUE(SortsBefore(listing.entry(i - 1), entry));
    }
    struct stat status;
    ASSERT_EQ(lstat((base + "/" + entry.name).c_str(), &status), 0);
    EXPECT_EQ(entry.is_link, S_ISLNK(status.st_mode));
    if (entry.name == "a" || entry.name == "link") {
      EXPECT_TRUE(entry.is_dir);
      EXPECT_EQ(entry.type, S_IFDIR);
      EXPECT_EQ(entry.id.device, a_status.st_dev);
      EXPECT_EQ(entry.id.inode, a_status.st_ino);
    } else if (entry.name == longest) {
      EXPECT_TRUE(entry.is_dir);
    } else if (entry.name == "dangling") {
      EXPECT_EQ(entry.type, 0u);
    } else if (entry.name == "fifo") {
      EXPECT_EQ(entry.type, S_IFIFO);
    } else {
      EXPECT_FALSE(entry.is_dir);
      EXPECT_EQ(entry.type, S_IFREG);
      EXPECT_EQ(entry.size, static_cast<uint64_t>(status.st_size));
    }
  }
  // The listing as ListedEntry values is the same, entry for entry.
  const int again = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(again, 0);
  std::vector<ListedEntry> entries;
  EXPECT_TRUE(ListSorted(again, /*sizes=*/true, nullptr, "", &buffer, &entries));
  close(again);
  ASSERT_EQ(entries.size(), listing.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, listing.name(i));
    EXPECT_EQ(entries[i].size, listing.file_size(i));
    EXPECT_EQ(entries[i].is_dir, listing.is_dir(i));
  }
}

}  // namespace
}  // namespace walk
