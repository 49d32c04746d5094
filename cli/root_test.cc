#include "cli/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "files/scoped_temp_dir.h"

namespace payload {
namespace {

struct RootCase {
  const char* root;
  const char* expected;  // after the working directory, when it is joined
  bool joined;
};

constexpr RootCase kRootCases[] = {
    {".", "/.", true},
    {"sub/dir", "/sub/dir", true},      // need not exist
    {"./x/../y", "/./x/../y", true},    // not normalised
    {"/srv/data", "/srv/data", false},  // already absolute
    {"/", "/", false},
};

TEST(ResolveRootTest, JoinsTheWorkingDirectoryWithoutNormalising) {
  files::ScopedTempDir temp;  // also the working directory
  ASSERT_FALSE(temp.path().empty()) << "no temporary directory";
  for (const RootCase& c : kRootCases) {
    SCOPED_TRACE(c.root);
    const std::string expected = c.joined ? temp.path() + c.expected : c.expected;
    EXPECT_EQ(ResolveRoot(files::FsPath(c.root)).text(), expected);
  }
}

TEST(ResolveRootTest, WorkingDirectoryThatCannotBeDeterminedLeavesTheRootAsItIs) {
  files::ScopedTempDir temp;
  ASSERT_FALSE(temp.path().empty()) << "no temporary directory";
  // A working directory that was removed has no path to ask for.
  ASSERT_EQ(mkdir("gone", 0755), 0);
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir((temp.path() + "/gone").c_str()), 0);
  char buffer[4096];
  ASSERT_EQ(getcwd(buffer, sizeof buffer), nullptr) << "the working directory is still known";
  for (const RootCase& c : kRootCases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(ResolveRoot(files::FsPath(c.root)).text(), c.root);
  }
}

}  // namespace
}  // namespace payload
