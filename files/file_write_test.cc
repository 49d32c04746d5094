// WriteWholeFile: the mode (and owner) of the file replaced is kept, a new
// file gets the usual mode, and no temporary file is left, whichever way
// the temporary file is made.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "files/file_ops.h"
#include "files/file_write.h"
#include "files/scoped_temp_dir.h"

namespace files {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 07777;
}

class WriteWholeFileTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    UseNamedTemporaryFilesForTesting(GetParam());
  }
  void TearDown() override { UseNamedTemporaryFilesForTesting(false); }
  bool Write(const std::string& text) {
    return WriteWholeFile(FsPath(path_), text.data(), static_cast<int32_t>(text.size())) ==
           static_cast<int32_t>(text.size());
  }
  // Only the file itself is left in the directory.
  void ExpectNothingElse() {
    EXPECT_EQ(rmdir(dir_.path().c_str()), -1);  // not empty: holds the file
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(rmdir(dir_.path().c_str()), 0) << "something was left beside the file";
    ASSERT_EQ(mkdir(dir_.path().c_str(), 0700), 0);
  }

  ScopedTempDir dir_;
  std::string path_ = dir_.path() + "/out.json";
};

TEST_P(WriteWholeFileTest, ANewFileGetsTheUsualModeLessTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t before = umask(mask);
    const bool written = Write("new");
    umask(before);
    ASSERT_TRUE(written);
    EXPECT_EQ(ModeOf(path_), 0666 & ~mask);
    ExpectNothingElse();
  }
}

TEST_P(WriteWholeFileTest, AReplacedFileKeepsItsMode) {
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}, mode_t{0666}}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Write("old"));
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    ASSERT_TRUE(Write("new contents"));
    EXPECT_EQ(ModeOf(path_), mode);
    std::string read_back;
    ASSERT_TRUE(ReadFileUpTo(FsPath(path_), &read_back, 100));
    EXPECT_EQ(read_back, "new contents");
    ExpectNothingElse();
  }
}

TEST_P(WriteWholeFileTest, AReplacedFileKeepsItsOwnerWhereAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  constexpr uid_t kOwner = 12345;
  constexpr gid_t kGroup = 23456;
  ASSERT_TRUE(Write("old"));
  ASSERT_EQ(chown(path_.c_str(), kOwner, kGroup), 0);
  ASSERT_TRUE(Write("new"));
  struct stat status;
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kOwner);
  EXPECT_EQ(status.st_gid, kGroup);
  ExpectNothingElse();
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, WriteWholeFileTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "NamedTemporary" : "UnnamedTemporary";
                         });

}  // namespace
}  // namespace files
