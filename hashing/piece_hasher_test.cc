#include "hashing/piece_hasher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// One hasher serves piece after piece, and a piece may cover more groups
// than are hashed together: its digests are those of the groups of its
// bytes, whatever came before. Joined as the one piece of a file they give
// the file's root.
TEST(PieceHasherTest, OneHasherForPiecesOfAnyLength) {
  constexpr uint64_t S = kSubtreeBytes;
  const FakeFile kFiles[] = {
      {130 * S + 5 * kBlockSize + 3, 21},        // More groups than are held at once.
      {64 * S, 22},                              // Exactly as many.
      {64 * S + 1, 23},                          // And a byte.
      {129 * S + 1, 24, 10 * S + 7, 100 * S},    // A hole across the held groups.
      {S - 1, 25},                               // One group short of a byte.
      {kBlockSize, 26},                          // One leaf.
  };
  PieceHasher hasher;
  for (const FakeFile& file : kFiles) {
    SCOPED_TRACE(file.size);
    for (size_t chunk : {size_t{65536}, size_t{5000}}) {
      testing_files::Feed(file, 0, file.size, chunk, &hasher);
      std::vector<std::vector<SubtreeDigest>> pieces(1);
      hasher.Finish(&pieces[0]);
      EXPECT_EQ(pieces[0].size(), (file.size + S - 1) / S);
      EXPECT_EQ(JoinPieces(pieces), StreamRoot(file)) << "in chunks of " << chunk;
    }
  }
}

}  // namespace
}  // namespace payload
