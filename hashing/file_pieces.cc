/*
 * Decides from size and allocated bytes whether a file is cut, and feeds subtree digests in file
 * order to one TreeHasher for the root.
 */
#include "hashing/file_pieces.h"

#include "hashing/tree_hasher.h"

namespace payload {

bool SplitsIntoPieces(const PlannedFile& file) {
  return file.size > 2 * kPieceBytes && file.allocated >= file.size / 2;
}

std::string JoinPieces(const std::vector<std::vector<SubtreeDigest>>& pieces) {
  TreeHasher tree;
  for (const std::vector<SubtreeDigest>& piece : pieces) {
    for (const SubtreeDigest& subtree : piece) {
      tree.AddSubtreeDigest(subtree.level, subtree.digest);
    }
  }
  return tree.Finish();
}

}  // namespace payload
