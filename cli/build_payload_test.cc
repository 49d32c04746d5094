// BuildPayload with the manifest's text going to its draft as the records
// come: the manifest is the same whichever way the draft is made, and a
// draft that stands under a temporary name in the walked tree, being the
// manifest in the making, is never listed in it.
#include "cli/build_payload.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/file_write.h"
#include "files/scoped_temp_dir.h"

namespace payload {
namespace {

TEST(BuildPayloadTest, ANamedDraftInTheTreeIsNeverListed) {
  std::string manifests[2];
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named draft" : "unnamed draft");
    files::ScopedTempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(files::WriteTestFile(dir.path() + "/a", "abc"));
    ASSERT_TRUE(files::WriteTestFile(dir.path() + "/sub/b", "def"));
    // The manifest in the root, and one in a directory below it.
    for (const char* manifest : {"/payload.json", "/sub/payload.json"}) {
      SCOPED_TRACE(manifest);
      const std::string path = dir.path() + manifest;
      files::UseNamedTemporaryFilesForTesting(named);
      RunTally tally;
      const bool written = BuildPayload(files::FsPath(path), files::FsPath(dir.path()),
                                        HashTreeOptions{.jobs = 2}, &tally);
      files::UseNamedTemporaryFilesForTesting(false);
      ASSERT_TRUE(written);
      const std::string text = files::ReadTestFile(path);
      EXPECT_EQ(text.find(".tmp"), std::string::npos) << text;
      if (manifest[1] == 'p') {
        EXPECT_EQ(tally.files_recorded, 2u);
        manifests[named] = text;
      } else {
        // The first manifest, in the root, is listed now.
        EXPECT_EQ(tally.files_recorded, 3u);
      }
      EXPECT_EQ(files::ListNames(dir.path()),
                (std::vector<std::string>{"a", "payload.json", "sub"}));
    }
    EXPECT_EQ(files::ListNames(dir.path() + "/sub"),
              (std::vector<std::string>{"b", "payload.json"}));
  }
  EXPECT_EQ(manifests[0], manifests[1]);
  EXPECT_NE(manifests[0].find("\"path\":\"sub/b\""), std::string::npos) << manifests[0];
}

}  // namespace
}  // namespace payload
