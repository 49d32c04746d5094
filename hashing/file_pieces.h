// How a large file is cut into pieces that threads hash apart: a piece is
// a byte range that starts at a multiple of kPieceBytes and yields the
// digests of the subtrees it covers (one per 128 leaves, 512 KiB), which
// join into the file's root exactly where their bytes would have been
// hashed, so the root is the one a single streaming pass gives. A piece
// carries everything needed to do it (which file, which bytes), so pieces
// could as well be hashed by another process.
#ifndef HASHING_FILE_PIECES_H_
#define HASHING_FILE_PIECES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hashing/tree_hash.h"

namespace payload {

// Bytes under one level-1 node of the tree: 128 leaves.
inline constexpr uint64_t kSubtreeBytes = uint64_t{kBlockSize} * kTreeFanOut;
// The bytes of one piece of a large file: a multiple of kSubtreeBytes, big
// enough that the per-piece costs (an open, a status) vanish against the
// hashing, small enough that one large file spreads over every thread.
inline constexpr uint64_t kPieceBytes = 8 * kSubtreeBytes;

// A digest of a subtree of a file: `level` 1 for a group of up to 128
// leaves, 0 for a single leaf (the lone last leaf of a file whose other
// leaves are in groups above it).
struct SubtreeDigest {
  uint8_t level = 0;
  unsigned char digest[kDigestLength] = {};
};

// A file as the walk saw it, which decides how it is cut.
struct PlannedFile {
  uint64_t size = 0;       // 0 when unknown.
  uint64_t allocated = 0;  // Bytes the file system holds for it (st_blocks).
};

// Whether `file` is hashed in pieces: a file of more than two pieces that
// is not mostly holes. A sparse file is hashed whole, on one thread, where
// its holes cost a few digests each; in pieces every piece of a hole would
// cost an open.
bool SplitsIntoPieces(const PlannedFile& file);

// Joins the digests of a file's pieces, in order, into its root.
std::string JoinPieces(const std::vector<std::vector<SubtreeDigest>>& pieces);

}  // namespace payload

#endif  // HASHING_FILE_PIECES_H_
