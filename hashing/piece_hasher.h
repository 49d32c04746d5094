// PieceHasher: the digests of one piece of a file, a byte range that
// starts at a multiple of kSubtreeBytes (128 leaves). Each full 128-leaf
// group of the piece becomes one level-1 digest; a shorter last group,
// which only the piece that ends the file has, becomes the digest of its
// leaves (level 1) or, when it is a single leaf, that leaf (level 0). Joined
// in order with JoinPieces (file_pieces.h), the digests of a file's pieces
// give the root of the whole file.
#ifndef HASHING_PIECE_HASHER_H_
#define HASHING_PIECE_HASHER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hashing/file_pieces.h"
#include "hashing/tree_hasher.h"

namespace payload {

class PieceHasher {
 public:
  PieceHasher() = default;
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;

  // Adds the next bytes of the piece.
  void Update(const void* data, size_t length);
  // Adds `length` zero bytes (a hole) without hashing whole zero blocks.
  void UpdateZeros(uint64_t length);
  // Appends the piece's digests to `out` and starts over with an empty
  // piece.
  void Finish(std::vector<SubtreeDigest>* out);

 private:
  // Takes the groups out of the hasher once it holds kHeldBytes.
  void TakeGroupsWhenFull();

  // Groups hashed in one hasher at most: its nodes are hashed several at
  // a time, and it never folds them above level 1.
  static constexpr uint64_t kHeldBytes = 64 * kSubtreeBytes;
  static_assert(kHeldBytes % kSubtreeBytes == 0 && kHeldBytes / kSubtreeBytes < kTreeFanOut);

  TreeHasher groups_;         // The groups being hashed, all but the last whole.
  uint64_t held_bytes_ = 0;   // Bytes in it so far, < kHeldBytes.
  std::vector<SubtreeDigest> done_;
};

}  // namespace payload

#endif  // HASHING_PIECE_HASHER_H_
