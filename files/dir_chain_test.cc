#include "files/dir_chain.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"
#include "files/open_in_chain.h"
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

// Lowers the descriptor limit and takes every descriptor left below it,
// so that the next open fails with EMFILE until one is closed. In a child
// process only. False when the limit cannot be lowered.
bool TakeEveryDescriptor() {
  const struct rlimit low = {64, 64};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
  while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  return errno == EMFILE;
}

// A directory opened again by its names from the nearest held ancestor,
// when no descriptor is free: the one to give up is any but that ancestor,
// which the open is relative to. Here d0 is the shallowest held below the
// root (what the bound gives up first) and the base of the reopen of d1;
// d3 is the one that may go. (Given up first, d0 would have the reopen
// run on a closed descriptor, or on one reused for another file.)
TEST_F(DirChainTest, AReopenByNamesNeverGivesUpItsBase) {
  const DirId d1 = IdOfPath("r/d0/d1");
  const ChildResult result = RunInChild(ChildPrivileges::kKeep, 30, [&d1]() -> std::string {
    DirChain chain(16);
    if (chain.Reset(FsPath("r")) < 0 || chain.Reach("d0/d1/d2/d3") < 0) return "no chain";
    chain.GiveUpForTesting(2);
    chain.GiveUpForTesting(3);
    // Moved, so that the names from the root lead nowhere: the reopen has
    // its base or nothing.
    if (rename("r/d0", "r/moved") != 0) return "cannot move d0";
    if (!TakeEveryDescriptor()) return "cannot take every descriptor";
    const int fd = chain.CutTo(2);
    if (fd < 0) return std::string("d1 not reopened: ") + strerror(errno);
    if (!(IdOfFd(fd) == d1)) return "d1 reopened as another directory";
    return "";
  });
  EXPECT_EQ(result.outcome, ChildOutcome::kPassed) << result.message;
}

// A file opened in the deepest directory when no descriptor is free gets
// what it needs from the directories the chain holds above; with nothing
// left to give up it fails with EMFILE, and the deepest stays open.
TEST_F(DirChainTest, AFileOpenGivesUpHeldDirectoriesForWantOfDescriptors) {
  ASSERT_TRUE(WriteTestFile("r/d0/d1/d2/d3/f", "contents"));
  const ChildResult result = RunInChild(ChildPrivileges::kKeep, 30, []() -> std::string {
    // Both ways of the open: with a reference first (a directory anyone
    // may change) and at once.
    for (const bool trusted : {false, true}) {
      if (chmod("r/d0/d1/d2/d3", trusted ? 0755 : 0777) != 0) return "chmod failed";
      DirChain chain(16);
      if (chain.Reset(FsPath("r")) < 0) return "no root";
      const int deepest = chain.Reach("d0/d1/d2/d3");
      if (deepest < 0) return "no chain";
      if (chain.only_trusted_change(chain.depth()) != trusted) return "unexpected trust";
      const ChildResult taken = RunInChild(ChildPrivileges::kKeep, 10, [&]() -> std::string {
        if (!TakeEveryDescriptor()) return "cannot take every descriptor";
        OpenFile file;
        if (!OpenInDeepest(&chain, deepest, "f", PseudoFiles::kAllowed, kUnknownDevice, &file)) {
          return std::string("not opened: ") + strerror(errno);
        }
        char byte = 0;
        if (pread(file.fd(), &byte, 1, 0) != 1 || byte != 'c') return "not the file";
        // Nothing held is left to give up but the root and the deepest:
        // every descriptor is taken again.
        file.Close();
        while (chain.GiveUpHeld()) {
        }
        if (!TakeEveryDescriptor()) return "cannot take every descriptor again";
        if (OpenInDeepest(&chain, deepest, "f", PseudoFiles::kAllowed, kUnknownDevice, &file) ||
            errno != EMFILE) {
          return "opened with no descriptor free, or failed otherwise";
        }
        struct stat status;
        if (fstat(deepest, &status) != 0) return "the deepest was given up";
        return "";
      });
      if (taken.outcome != ChildOutcome::kPassed) {
        return (trusted ? "at once: " : "by reference: ") + taken.message;
      }
    }
    return "";
  });
  EXPECT_EQ(result.outcome, ChildOutcome::kPassed) << result.message;
}

}  // namespace
}  // namespace files
