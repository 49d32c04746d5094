#include "files/dir_chain.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "files/scoped_temp_dir.h"

namespace files {
namespace {

// The identity of what `fd` is open on and of what `path` names.
DirId IdOfFd(int fd) {
  struct stat status = {};
  fstat(fd, &status);
  return DirId{status.st_dev, status.st_ino};
}
DirId IdOfPath(const std::string& path) {
  struct stat status = {};
  stat(path.c_str(), &status);
  return DirId{status.st_dev, status.st_ino};
}

int OpenDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

class DirChainTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    std::string dir = "r";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < kDepth; ++i) {
      dir += "/d" + std::to_string(i);
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
  }
  static std::string Components(int depth) {
    std::string path;
    for (int i = 0; i < depth; ++i) path += (i == 0 ? "d" : "/d") + std::to_string(i);
    return path;
  }
  static constexpr int kDepth = 40;
  ScopedTempDir temp_;
};

// Down to the bottom and back up one level at a time, then jumps: every
// descriptor handed out is the directory its names lead to, with at most
// the bound held, whether the way back is ".." or the names.
TEST_F(DirChainTest, HandsOutTheNamedDirectoryWithinItsBound) {
  for (const size_t bound : {size_t{3}, size_t{8}, size_t{100}}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    const int open_before = OpenDescriptors();
    DirChain chain(bound);
    ASSERT_GE(chain.Reset(FsPath("r")), 0);
    const auto expect_at = [&](int depth) {
      const std::string relative = Components(depth);
      const int fd = chain.Reach(relative);
      ASSERT_GE(fd, 0) << relative << ": " << strerror(errno);
      EXPECT_TRUE(IdOfFd(fd) == IdOfPath("r/" + relative)) << relative;
      EXPECT_EQ(chain.depth(), static_cast<size_t>(depth));
    };
    for (int depth = 0; depth <= kDepth; ++depth) expect_at(depth);
    for (int depth = kDepth; depth >= 0; --depth) expect_at(depth);
    for (const int depth : {kDepth, 1, kDepth / 2, kDepth, 0, kDepth - 1}) expect_at(depth);
    EXPECT_LE(static_cast<size_t>(OpenDescriptors() - open_before), bound);
  }
}

// A directory swapped for another while its descriptor was given up is not
// taken for the one entered.
TEST_F(DirChainTest, ADirectorySwappedWhileGivenUpIsRefused) {
  DirChain chain(2);
  ASSERT_GE(chain.Reset(FsPath("r")), 0);
  ASSERT_GE(chain.Reach(Components(5)), 0);
  // d0 has been given up; replace it by another directory of the same name.
  ASSERT_EQ(rename("r/d0", "r/old"), 0);
  ASSERT_EQ(mkdir("r/d0", 0755), 0);
  ASSERT_EQ(mkdir("r/d0/x", 0755), 0);
  ASSERT_EQ(rename("r/old/d1", "r/d0/d1"), 0);
  EXPECT_LT(chain.CutTo(1), 0);
  EXPECT_EQ(errno, ESTALE);
}

// Every open made on a decision checks that it opened what the decision
// was made on: a root, a name entered or a way reached that leads to
// another directory (swapped in meanwhile) is refused with ESTALE.
TEST_F(DirChainTest, WhatIsOpenedMustBeWhatWasDecidedOn) {
  const DirId root = IdOfPath("r");
  const DirId other = IdOfPath("r/d0/d1");
  DirChain chain;
  EXPECT_LT(chain.Reset(FsPath("r"), &other), 0);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_TRUE(chain.is_empty());
  ASSERT_GE(chain.Reset(FsPath("r"), &root), 0);

  EXPECT_LT(chain.Enter("d0", &other), 0);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(chain.depth(), 0u);
  const DirId d0 = IdOfPath("r/d0");
  ASSERT_GE(chain.Enter("d0", &d0), 0);

  // The way down, one identity per depth; one of them wrong.
  struct Way {
    DirId at[4];
  };
  const auto ids = [](const void* context, size_t depth) {
    return static_cast<const Way*>(context)->at[depth];
  };
  const Way right = {{root, d0, IdOfPath("r/d0/d1"), IdOfPath("r/d0/d1/d2")}};
  Way wrong = right;
  wrong.at[3] = root;
  EXPECT_LT(chain.Reach("d0/d1/d2", ids, &wrong), 0);
  EXPECT_EQ(errno, ESTALE);
  const int fd = chain.Reach("d0/d1/d2", ids, &right);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IdOfFd(fd) == right.at[3]);
}

TEST_F(DirChainTest, MissingNamesFailAndLeaveTheChain) {
  DirChain chain;
  EXPECT_LT(chain.Reset(FsPath("missing")), 0);
  EXPECT_TRUE(chain.is_empty());
  ASSERT_GE(chain.Reset(FsPath("r")), 0);
  ASSERT_GE(chain.Reach("d0"), 0);
  EXPECT_LT(chain.Enter("nothing"), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(chain.depth(), 1u);
  ASSERT_TRUE(WriteTestFile("r/d0/file", "x"));
  EXPECT_LT(chain.Enter("file"), 0);
  EXPECT_EQ(errno, ENOTDIR);
}

// A name that begins with another held name, "ab" after "a", shares no
// directory with it: the chain hands out "ab" itself, not "a".
TEST_F(DirChainTest, ANameThatExtendsAHeldNameIsEnteredOnItsOwn) {
  for (const char* dir : {"r/a", "r/ab", "r/a/x", "r/ab/x"}) ASSERT_EQ(mkdir(dir, 0755), 0);
  struct Step {
    const char* reach;
    size_t depth;
  };
  constexpr Step kSteps[] = {{"a", 1}, {"ab", 1}, {"a/x", 2}, {"ab/x", 2}, {"a", 1}, {"ab", 1}};
  DirChain chain;
  ASSERT_GE(chain.Reset(FsPath("r")), 0);
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.reach);
    const int fd = chain.Reach(step.reach);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(chain.depth(), step.depth);
    EXPECT_TRUE(IdOfFd(fd) == IdOfPath(std::string("r/") + step.reach));
    EXPECT_TRUE(chain.id(chain.depth()) == IdOfPath(std::string("r/") + step.reach));
  }
}

// A directory entered through a symbolic link has another parent than the
// one it was entered from: when the chain, deeper than its bound, opens
// that parent again, ".." of the held child is not it, and the chain must
// find the parent by its name instead.
TEST_F(DirChainTest, AParentOpenedAgainIsTheOneEnteredNotTheChildsDotDot) {
  ASSERT_EQ(mkdir("r/other", 0755), 0);
  ASSERT_EQ(mkdir("r/other/real", 0755), 0);
  ASSERT_EQ(symlink("../other/real", "r/d0/link"), 0);
  DirChain chain(2);
  ASSERT_GE(chain.Reset(FsPath("r")), 0);
  ASSERT_GE(chain.Reach("d0/link"), 0);
  EXPECT_TRUE(chain.id(2) == IdOfPath("r/other/real"));
  // Three entries for a bound of two: d0 has been given up, the link held.
  const int fd = chain.CutTo(1);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_TRUE(IdOfFd(fd) == IdOfPath("r/d0"));
  EXPECT_FALSE(IdOfFd(fd) == IdOfPath("r/other"));
}

// Who may change a directory is read from what was opened, at each open: a
// directory whose mode changed while it was given up is judged anew when
// it is opened again.
TEST_F(DirChainTest, WhoMayChangeADirectoryIsTakenFromItsOpen) {
  ASSERT_EQ(chmod("r/d0", 0777), 0);
  DirChain chain(2);  // the root and the deepest
  ASSERT_GE(chain.Reset(FsPath("r")), 0);
  EXPECT_TRUE(chain.only_trusted_change(0));
  ASSERT_GE(chain.Reach("d0"), 0);
  EXPECT_FALSE(chain.only_trusted_change(1));
  ASSERT_GE(chain.Reach("d0/d1"), 0);
  EXPECT_TRUE(chain.only_trusted_change(2));
  // d0 and d1 are given up below, then opened again.
  ASSERT_GE(chain.Reach("d0/d1/d2/d3"), 0);
  ASSERT_EQ(chmod("r/d0", 0755), 0);
  ASSERT_GE(chain.Reach("d0"), 0);
  EXPECT_TRUE(chain.only_trusted_change(1));
  ASSERT_GE(chain.Reach("d0/d1/d2/d3"), 0);
  ASSERT_EQ(chmod("r/d0/d1", 0775), 0);
  ASSERT_GE(chain.Reach("d0/d1"), 0);
  EXPECT_FALSE(chain.only_trusted_change(2));
}

}  // namespace
}  // namespace files
