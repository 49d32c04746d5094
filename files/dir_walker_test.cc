#include "files/dir_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"
#include "files/scoped_temp_dir.h"

namespace files {
namespace {

using Paths = std::vector<std::string>;

constexpr int32_t kFiles = DirWalker::kWantFiles;
constexpr int32_t kDirs = DirWalker::kWantDirectories;
constexpr int32_t kDotDot = DirWalker::kWantDotDot;
constexpr int32_t kLinksThemselves = DirWalker::kStatLinksThemselves;

// More results than any test tree holds: a walk that goes round in circles
// stops here instead of running until the kernel refuses the paths.
constexpr size_t kMaxResults = 10000;

// Every path the walker hands out, in its order.
Paths WalkAll(DirWalker* walker) {
  Paths paths;
  for (FsPath path = walker->NextPath(); !path.is_empty(); path = walker->NextPath()) {
    paths.push_back(path.text());
    if (paths.size() > kMaxResults) break;
  }
  return paths;
}

Paths Walk(const std::string& root, bool recursive, int32_t mask) {
  DirWalker walker(FsPath(root), recursive, mask);
  return WalkAll(&walker);
}

Paths Sorted(Paths paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

Paths UnlistedTexts(const DirWalker& walker) {
  Paths texts;
  for (const FsPath& path : walker.unlisted_dirs()) texts.push_back(path.text());
  return texts;
}

// The names of `dir` in the order the file system lists them.
Paths ListingOrder(const std::string& dir) {
  Paths names;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = readdir(stream)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(stream);
  return names;
}

bool IsDir(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The documented order, written as recursion: a directory's kept entries in
// listing order, then each subdirectory's walk, the last listed first.
void ExpectedOrder(const std::string& dir, int32_t mask, Paths* out) {
  Paths subdirs;
  for (const std::string& name : ListingOrder(dir)) {
    const std::string path = dir + "/" + name;
    const bool is_dir = IsDir(path);
    if (mask & (is_dir ? kDirs : kFiles)) out->push_back(path);
    if (is_dir) subdirs.push_back(path);
  }
  for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) ExpectedOrder(*it, mask, out);
}

void ExpectChildPassed(const ChildResult& result) {
  EXPECT_EQ(result.outcome, ChildOutcome::kPassed) << result.message;
}

class DirWalkerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()) << "no temporary directory"; }

  // Makes each directory (names ending in "/") or file, with the file's name
  // as its contents, relative to the temporary directory.
  void Make(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      SCOPED_TRACE(entry);
      if (entry.back() == '/') {
        ASSERT_EQ(mkdir(entry.c_str(), 0755), 0) << strerror(errno);
      } else {
        ASSERT_TRUE(WriteTestFile(entry, entry));
      }
    }
  }

  void Link(const char* target, const char* name) {
    ASSERT_EQ(symlink(target, name), 0) << name << ": " << strerror(errno);
  }

  ScopedTempDir temp_;
};

TEST_F(DirWalkerTest, ReturnsEachDirectoryTogetherDepthFirstLastSubdirectoryFirst) {
  Make({"root/", "root/d1/", "root/f1", "root/d2/", "root/d1/g", "root/d2/g", "root/f2",
        "root/d1/e/", "root/d1/e/h", "root/d1/g2", "root/d3/"});
  for (int32_t mask : {kFiles, kDirs, kFiles | kDirs}) {
    SCOPED_TRACE(mask);
    Paths expected;
    ExpectedOrder("root", mask, &expected);
    EXPECT_EQ(Walk("root", true, mask), expected);
  }
}

// The smallest tree whose order tells the rule apart from sorting and from
// breadth-first: listing d1, f1, d2 gives f1, then d2/g, then d1/g.
TEST_F(DirWalkerTest, ListingOrderExample) {
  Make({"root/", "root/d1/", "root/f1", "root/d2/", "root/d1/g", "root/d2/g"});
  Paths subdirs;
  for (const std::string& name : ListingOrder("root")) {
    if (name != "f1") subdirs.push_back(name);
  }
  ASSERT_EQ(subdirs.size(), 2u);
  const Paths expected = {"root/f1", "root/" + subdirs[1] + "/g", "root/" + subdirs[0] + "/g"};
  EXPECT_EQ(Walk("root", true, kFiles), expected);
}

TEST_F(DirWalkerTest, PathsBeginWithTheRootAsJoined) {
  Make({"x", "sub/", "sub/y"});
  const std::string abs = temp_.path();
  struct Case {
    std::string root;
    Paths expected;
  };
  const Case cases[] = {
      {".", {"sub/y", "x"}},
      {"./", {"sub/y", "x"}},
      {abs + "/.", {abs + "/./sub/y", abs + "/./x"}},
      {abs + "//", {abs + "/sub/y", abs + "/x"}},
      {abs, {abs + "/sub/y", abs + "/x"}},
      {"sub/", {"sub/y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(Sorted(Walk(c.root, true, kFiles)), c.expected);
  }
}

TEST_F(DirWalkerTest, ReturnsEveryNameButDotAndDotDot) {
  Make({".hidden", "...", "..a", "back\\slash", "new\nline", "\xff\x01", "sp ace", ".d/",
        ".d/.e"});
  EXPECT_EQ(Sorted(Walk(".", true, kFiles)),
            (Paths{"...", "..a", ".d/.e", ".hidden", "back\\slash", "new\nline", "sp ace",
                   "\xff\x01"}));
  EXPECT_EQ(Walk(".", true, kDirs), Paths{".d"});
}

TEST_F(DirWalkerTest, SymbolicLinks) {
  Make({"real/", "real/a", "file"});
  Link("file", "link-file");
  Link("real", "link-dir");
  Link("missing", "dangling");
  struct Case {
    int32_t mask;
    Paths expected;
  };
  const Case cases[] = {
      {kFiles, {"dangling", "file", "link-dir/a", "link-file", "real/a"}},
      {kFiles | kLinksThemselves, {"dangling", "file", "link-dir", "link-file", "real/a"}},
      {kDirs, {"link-dir", "real"}},
      {kDirs | kLinksThemselves, {"real"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(Sorted(Walk(".", true, c.mask)), c.expected);
  }
}

TEST_F(DirWalkerTest, DoesNotDescendIntoADirectoryOnTheWayHere) {
  Make({"f", "sub/", "sub/g", "sub/deeper/", "sub/deeper/h"});
  Link(".", "loop");
  Link("..", "sub/up");
  Link(".", "sub/self");
  Link("../..", "sub/deeper/back");
  Link("sub", "other");  // A sibling, not an ancestor: followed.
  EXPECT_EQ(Sorted(Walk(".", true, kFiles)),
            (Paths{"f", "other/deeper/h", "other/g", "sub/deeper/h", "sub/g"}));
  // The links are still entries; only the descent stops.
  EXPECT_EQ(Sorted(Walk(".", true, kDirs)),
            (Paths{"loop", "other", "other/deeper", "other/deeper/back", "other/self",
                   "other/up", "sub", "sub/deeper", "sub/deeper/back", "sub/self", "sub/up"}));
}

TEST_F(DirWalkerTest, RecursionOffExaminesOnlyTheRoot) {
  Make({"f", "sub/", "sub/g", "sub/deeper/"});
  EXPECT_EQ(Sorted(Walk(".", false, kFiles)), Paths{"f"});
  EXPECT_EQ(Sorted(Walk(".", false, kFiles | kDirs)), (Paths{"f", "sub"}));
}

TEST_F(DirWalkerTest, DotDotIsKeptOnRequestButNeverDescendedInto) {
  Make({"outside", "root/", "root/a", "root/sub/", "root/sub/b"});
  EXPECT_EQ(Sorted(Walk("root", false, kFiles | kDirs | kDotDot)),
            (Paths{"root/..", "root/a", "root/sub"}));
  EXPECT_EQ(Sorted(Walk("root", true, kFiles | kDirs | kDotDot)),
            (Paths{"root/..", "root/a", "root/sub", "root/sub/..", "root/sub/b"}));
  EXPECT_EQ(Sorted(Walk("root", true, kFiles | kDirs)), (Paths{"root/a", "root/sub", "root/sub/b"}));
}

TEST_F(DirWalkerTest, EveryCallAfterTheEndIsEmpty) {
  Make({"f", "empty/"});
  DirWalker walker(FsPath("."), true, kFiles);
  EXPECT_EQ(walker.NextPath().text(), "f");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(walker.NextPath().is_empty());
  }
  EXPECT_TRUE(walker.unlisted_dirs().empty());
}

TEST_F(DirWalkerTest, ReportsStatusOfTheLastEntry) {
  Make({"f"});
  Link("missing", "dangling");
  DirWalker walker(FsPath("."), false, kFiles);
  Paths seen;
  for (FsPath path = walker.NextPath(); !path.is_empty(); path = walker.NextPath()) {
    SCOPED_TRACE(path.text());
    seen.push_back(path.text());
    if (path.text() == "f") {
      EXPECT_TRUE(S_ISREG(walker.last_status().st_mode));
      EXPECT_EQ(walker.last_status().st_size, 1);
    } else {
      EXPECT_EQ(walker.last_status().st_mode, 0u);
      EXPECT_EQ(walker.last_status().st_ino, 0u);
    }
  }
  // Both kinds of entry were looked at: a walk that yielded nothing would
  // have passed the loop without a single check.
  EXPECT_EQ(Sorted(seen), (Paths{"dangling", "f"}));
}

TEST_F(DirWalkerTest, RootThatCannotBeListedIsReported) {
  Make({"file", "empty/"});
  struct Case {
    const char* root;
    Paths unlisted;
  };
  const Case cases[] = {
      {"missing", {"missing"}},
      {"missing//", {"missing"}},
      {"file", {"file"}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    DirWalker walker(FsPath(c.root), true, kFiles | kDirs);
    EXPECT_TRUE(walker.NextPath().is_empty());
    EXPECT_EQ(UnlistedTexts(walker), c.unlisted);
  }
}

TEST_F(DirWalkerTest, UnreadableSubdirectoryIsReportedAndTheRestWalked) {
  Make({"root/", "root/open/", "root/open/f", "root/locked/", "root/locked/secret", "root/g"});
  ASSERT_EQ(chmod("root/locked", 0), 0);
  const ChildResult result = RunInChild(ChildPrivileges::kDropToNobody, 10, [] {
    DirWalker walker(FsPath("root"), true, kFiles);
    const Paths found = Sorted(WalkAll(&walker));
    if (found != Paths{"root/g", "root/open/f"}) return std::string("wrong paths found");
    if (UnlistedTexts(walker) != Paths{"root/locked"}) return std::string("wrong unlisted");
    return std::string();
  });
  if (result.outcome == ChildOutcome::kSkipped) GTEST_SKIP() << result.message;
  EXPECT_EQ(result.outcome, ChildOutcome::kPassed) << result.message;
}

// Long names make the paths outgrow the system's limit a few levels down.
// Files in every directory that can be opened come back; the first directory
// too long to open is reported, and the walk ends.
TEST_F(DirWalkerTest, TreeDeeperThanThePathLimitEndsAndReportsWhereItStopped) {
  const std::string name(NAME_MAX, 'n');
  constexpr int kLevels = 20;
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Paths expected_files;
  std::string first_too_long;
  std::string dir = ".";  // As the walker shows it: no "./" prefix below.
  for (int level = 0; level < kLevels; ++level) {
    const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    close(file);
    if (dir.size() < PATH_MAX) {
      expected_files.push_back(FsPath(dir).Join("f").text());
    } else if (first_too_long.empty()) {
      first_too_long = dir;
    }
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(child, 0);
    close(fd);
    fd = child;
    dir = FsPath(dir).Join(name).text();
  }
  close(fd);
  ASSERT_FALSE(first_too_long.empty()) << "tree not deep enough";

  DirWalker walker(FsPath("."), true, kFiles);
  const Paths found = Sorted(WalkAll(&walker));
  // The paths are too long to print usefully; compare, then show lengths.
  EXPECT_TRUE(found == Sorted(expected_files))
      << found.size() << " paths found, " << expected_files.size() << " expected";
  ASSERT_EQ(walker.unlisted_dirs().size(), 1u);
  EXPECT_TRUE(walker.unlisted_dirs()[0].text() == first_too_long)
      << "unlisted path of " << walker.unlisted_dirs()[0].text().size() << " bytes, expected "
      << first_too_long.size();
}

// Each level links twice to the next: without a bound the paths double
// with every level (2^40 here), with it the walk is short, and every
// refused path is reported. The files found are the ones under the paths
// that were entered, each copy once.
TEST_F(DirWalkerTest, LinksThatFanOutEnterEachDirectoryABoundedNumberOfTimes) {
  constexpr int kLevels = 40;
  const auto name = [](int level) { return std::string("d").append(std::to_string(level)); };
  for (int level = 0; level < kLevels; ++level) {
    const std::string dir = name(level);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(WriteTestFile(dir + "/f", "x"));
    if (level + 1 < kLevels) {
      const std::string next = std::string("../").append(name(level + 1));
      Link(next.c_str(), (dir + "/a").c_str());
      Link(next.c_str(), (dir + "/b").c_str());
    }
  }
  DirWalker walker(FsPath("d0"), true, kFiles);
  const Paths found = WalkAll(&walker);
  ASSERT_LE(found.size(), kMaxResults);
  // d0 once, d1 twice, ... d4 sixteen times; deeper ones sixteen each.
  size_t expected = 0;
  for (int level = 0; level < kLevels; ++level) {
    expected += std::min<size_t>(size_t{1} << std::min(level, 20), DirWalker::kMaxEntriesPerDir);
  }
  EXPECT_EQ(found.size(), expected);
  EXPECT_EQ(Sorted(found), [&] {
    Paths unique = Sorted(found);
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    return unique;
  }());
  // From d5 on, the sixteen entered copies of each level reach the next
  // one 32 times, so 16 paths are refused per level.
  EXPECT_EQ(walker.overentered_dirs().size(), size_t{16} * (kLevels - 5));
  EXPECT_TRUE(walker.unlisted_dirs().empty());
}

// Twelve links to one directory stay under the bound: every copy counts.
TEST_F(DirWalkerTest, ADirectoryReachedThroughADozenLinksIsWalkedUnderEach) {
  Make({"shared/", "shared/f", "links/"});
  Paths expected;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "links/l" + std::to_string(i);
    Link("../shared", name.c_str());
    expected.push_back(name + "/f");
  }
  DirWalker walker(FsPath("links"), true, kFiles);
  EXPECT_EQ(Sorted(WalkAll(&walker)), Sorted(expected));
  EXPECT_TRUE(walker.overentered_dirs().empty());
}

// Links to kernel pseudo file systems are seen as directories and never
// listed: they are reported, and nothing below them is returned.
TEST_F(DirWalkerTest, KernelPseudoFileSystemsAreNotWalked) {
  Make({"tree/", "tree/f"});
  Link("/proc", "tree/proc");
  Link("/sys", "tree/sys");
  Link("/proc/self", "tree/self");
  DirWalker walker(FsPath("tree"), true, kFiles | kDirs);
  const Paths found = Sorted(WalkAll(&walker));
  EXPECT_EQ(found, Sorted({"tree/f", "tree/proc", "tree/self", "tree/sys"}));
  EXPECT_EQ(Sorted(UnlistedTexts(walker)), Sorted({"tree/proc", "tree/self", "tree/sys"}));
  DirWalker at_root(FsPath("/proc/self"), true, kFiles);
  EXPECT_TRUE(WalkAll(&at_root).empty());
  EXPECT_EQ(UnlistedTexts(at_root), Paths{"/proc/self"});
}

// A chain far deeper than the descriptors it may hold is walked whole, and
// a walk with a descriptor limit below its depth still finds every file.
TEST_F(DirWalkerTest, ATreeDeeperThanTheDescriptorsHeldIsWalkedWhole) {
  constexpr int kLevels = 300;
  Paths expected;
  std::string dir = "c";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  for (int level = 0; level < kLevels; ++level) {
    ASSERT_TRUE(WriteTestFile(dir + "/f", "x"));
    expected.push_back(dir + "/f");
    ASSERT_TRUE(WriteTestFile(dir + "/g", "x"));
    expected.push_back(dir + "/g");
    dir += "/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  ExpectChildPassed(RunInChild(ChildPrivileges::kKeep, 60, [&] {
    // Few descriptors: the walk must give up held ones, never fail.
    const struct rlimit limit = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
    DirWalker walker(FsPath("c"), true, kFiles);
    const Paths found = Sorted(WalkAll(&walker));
    if (found != Sorted(expected)) {
      return std::to_string(found.size()) + " found, " + std::to_string(expected.size()) +
             " expected";
    }
    if (!walker.unlisted_dirs().empty()) return std::string("unlisted dirs");
    return std::string();
  }));
}

// Statuses read by parts, in any order and on other threads, change
// nothing of the walk: the same paths in the same order, the same
// statuses, the same directories refused and not listed.
TEST_F(DirWalkerTest, StatusesReadInPartsChangeNothing) {
  ASSERT_EQ(mkdir("big", 0755), 0);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(WriteTestFile("big/f" + std::to_string(i), "x"));
  for (int i = 0; i < 20; ++i) {
    const std::string dir = "big/d" + std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(WriteTestFile(dir + "/g", std::string(static_cast<size_t>(i), 'y')));
    Link("..", (dir + "/up").c_str());  // a cycle, stopped on the way
  }
  for (int i = 0; i < 20; ++i) Link("d0", ("big/l" + std::to_string(i)).c_str());  // over the bound
  Link("nowhere", "big/dangling");

  struct Walked {
    Paths paths;
    std::vector<off_t> sizes;
    Paths overentered;
    Paths unlisted;
  };
  const auto walk = [](const DirWalker::ParallelRunner& runner) {
    DirWalker walker(FsPath("big"), true, kFiles);
    if (runner) walker.set_status_runner(runner);
    Walked walked;
    for (FsPath path = walker.NextPath(); !path.is_empty(); path = walker.NextPath()) {
      walked.paths.push_back(path.text());
      walked.sizes.push_back(walker.last_status().st_size);
    }
    for (const FsPath& path : walker.overentered_dirs()) walked.overentered.push_back(path.text());
    walked.unlisted = UnlistedTexts(walker);
    return walked;
  };
  const Walked plain = walk(nullptr);
  ASSERT_GT(plain.paths.size(), 300u);
  ASSERT_FALSE(plain.overentered.empty());
  const struct {
    const char* name;
    DirWalker::ParallelRunner runner;
  } kRunners[] = {
      {"last part first, one entry a part",
       [](size_t count, const std::function<void(size_t, size_t)>& body) {
         for (size_t i = count; i > 0; --i) body(i - 1, i);
       }},
      {"four threads",
       [](size_t count, const std::function<void(size_t, size_t)>& body) {
         std::vector<std::thread> threads;
         const size_t part = (count + 3) / 4;
         for (size_t begin = 0; begin < count; begin += part) {
           threads.emplace_back(body, begin, std::min(count, begin + part));
         }
         for (std::thread& thread : threads) thread.join();
       }},
  };
  for (const auto& runner : kRunners) {
    SCOPED_TRACE(runner.name);
    const Walked parts = walk(runner.runner);
    EXPECT_EQ(parts.paths, plain.paths);
    EXPECT_EQ(parts.sizes, plain.sizes);
    EXPECT_EQ(parts.overentered, plain.overentered);
    EXPECT_EQ(parts.unlisted, plain.unlisted);
  }
}

}  // namespace
}  // namespace files
