#include "tools/payload/hash_tree.h"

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
      {"/", "/x", "x"},
      // A root left as "." when the working directory is unknown: the
      // walk's paths are relative already.
      {".", "a.txt", "a.txt"},
      {".", "sub/b", "sub/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.walked);
    EXPECT_EQ(RecordedPath(files::FsPath(c.root), files::FsPath(c.walked)).text(), c.recorded);
  }
}

}  // namespace
}  // namespace payload
