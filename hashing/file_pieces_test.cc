/*
 * Checks the splitting rule against a table of sizes and allocations, at its limits and far from
 * them.
 */
#include "hashing/file_pieces.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace payload {
namespace {

TEST(FilePiecesTest, PiecesOnlyForLargeFilesThatAreNotMostlyHoles) {
  struct Case {
    PlannedFile file;
    bool splits;
  };
  // Rows two and three straddle the size limit; the last allocates exactly size / 2, which still
  // splits.
  const Case kCases[] = {
      {{0, 0}, false},
      {{2 * kPieceBytes, 2 * kPieceBytes}, false},
      {{2 * kPieceBytes + 1, 2 * kPieceBytes + 4096}, true},
      {{uint64_t{1} << 40, uint64_t{1} << 20}, false},  // a sparse terabyte
      {{uint64_t{1} << 40, uint64_t{1} << 39}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file.size);
    EXPECT_EQ(SplitsIntoPieces(c.file), c.splits);
  }
}

}  // namespace
}  // namespace payload
