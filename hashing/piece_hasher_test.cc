#include "hashing/piece_hasher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hashing/fake_file_for_testing.h"

namespace payload {
namespace {

using testing_files::FakeFile;
using testing_files::PieceRoot;
using testing_files::StreamRoot;

TEST(PieceHasherTest, JoinedPiecesGiveTheRootOfOnePass) {
  constexpr uint64_t P = kPieceBytes;
  struct Case {
    const char* name;
    FakeFile file;
  };
  const Case kCases[] = {
      {"two pieces and a byte", {2 * P + 1, 1}},
      {"a piece short of a block", {3 * P - 1, 2}},
      {"whole pieces", {3 * P, 3}},
      {"a last leaf of one byte", {3 * P + 1, 4}},
      {"a last full leaf", {3 * P + kBlockSize, 5}},
      {"two last leaves", {3 * P + kBlockSize + 1, 6}},
      {"a last whole group", {3 * P + kSubtreeBytes, 7}},
      {"a last group and a byte", {3 * P + kSubtreeBytes + 1, 8}},
      {"127 leaves in the last group", {3 * P + 127 * kBlockSize, 9}},
      {"a hole across pieces", {5 * P + 77, 10, P - 5000, 3 * P + 12345}},
      {"a hole at the end", {4 * P + 3, 11, 2 * P + 1, 4 * P + 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string expected = StreamRoot(c.file);
    for (size_t chunk : {size_t{65536}, size_t{4097}, size_t{1} << 22}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(PieceRoot(c.file, chunk), expected);
    }
  }
}

}  // namespace
}  // namespace payload
