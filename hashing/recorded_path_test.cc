#include "hashing/recorded_path.h"

#include <gtest/gtest.h>

namespace payload {
namespace {

struct RecordedPathCase {
  const char* root;
  const char* walked;
  const char* recorded;
};

TEST(RecordedPathTest, BelowTheRoot) {
  constexpr RecordedPathCase kCases[] = {
      {"/w/.", "/w/./a.txt", "a.txt"},
      {"/w/.", "/w/./sub/dir/b.bin", "sub/dir/b.bin"},
      {"/w/.", "/w/./...", "..."},
      {"/w/.", "/w/./.x/ y", ".x/ y"},
      {"/", "/x", "x"},
      {"/a//b/.", "/a//b/./x", "x"},
      {"/w/./", "/w/./sub/x", "sub/x"},
      {"/w/.", "/w/.//sub//x", "sub/x"},
      {"/w/.", "/w/./sub/", "sub"},
      {"/w", "/w/./x", "x"},
      {"/w", "/w/./.", "."},
      {"/w", "/w/a/./b", "a/./b"},
      {"/w", "/w/.hidden", ".hidden"},
      // A root left as "." when the working directory is unknown: the
      // walk's paths are relative already.
      {".", "a.txt", "a.txt"},
      {".", "sub/b", "sub/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.walked);
    files::FsPath root(c.root);
    files::FsPath walked(c.walked);
    EXPECT_EQ(RecordedPath(root, walked).text(), c.recorded);
    // Below the root the record is exactly the relative tail of the path.
    files::FsPath tail;
    if (root.AppendRelativeTail(walked, &tail)) {
      EXPECT_EQ(tail.text(), c.recorded);
    }
  }
}

}  // namespace
}  // namespace payload
