// TreeHasher: the tree-hash root of a byte stream, computed while the
// bytes arrive, in memory bounded by the height of the tree: a few dozen
// blocks and a few groups of leaf digests waiting to make a batch, plus at
// most kTreeFanOut - 1 pending digests per level above. Leaves, and the
// nodes over them, are hashed in batches (crypto/sha256_batch.h). Neither the
// contents nor the leaf list is ever held whole. The root is byte-identical
// to ReduceTreeHash(HashBlocks(bytes, kBlockSize), kTreeFanOut) for every
// length and every way of cutting the stream into Update calls.
#ifndef HASHING_TREE_HASHER_H_
#define HASHING_TREE_HASHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hashing/file_pieces.h"
#include "hashing/tree_hash.h"

namespace crypto {
class SecureHash;
}

namespace payload {

class TreeHasher {
 public:
  TreeHasher();
  TreeHasher(const TreeHasher&) = delete;
  TreeHasher& operator=(const TreeHasher&) = delete;
  ~TreeHasher();

  // Adds `length` bytes at `data` to the stream (`data` may be null when
  // `length` is 0). When the call brings enough whole blocks to fill a
  // batch they are hashed straight from `data`; the bytes of shorter calls,
  // and a block cut by the end of a call, are copied until they do.
  void Update(const void* data, size_t length);

  // Adds `length` zero bytes, as Update with that many zeros would, but
  // without hashing them where they cover whole aligned subtrees: every
  // subtree of 128^k zero leaves has one known digest, so a long run of
  // zeros (a hole of a sparse file) costs about one digest per level.
  void UpdateZeros(uint64_t length);

  // Adds the digest of a complete subtree of kTreeFanOut^`level` leaves
  // (level 0: one leaf of a full block) that starts at the current
  // position, as if its bytes had been passed to Update. REQUIRES: the
  // position is a multiple of the subtree's size, i.e.
  // IsAlignedFor(level). This lets digests computed elsewhere (zero runs,
  // pieces hashed apart) join the tree exactly where their bytes would.
  void AddSubtreeDigest(size_t level, const unsigned char* digest);

  // Whether the bytes added so far end at a multiple of the size of a
  // subtree of `level`, so that AddSubtreeDigest(level, ...) may follow.
  bool IsAlignedFor(size_t level) const;

  // Returns the 32-byte root of all bytes added since construction or the
  // last Finish, and starts over with an empty stream, so one hasher can
  // serve file after file.
  std::string Finish();

  // Instead of the root, appends to `out` the digests of the level-1
  // groups of the bytes added: one (level 1) per 128 leaves, and for a
  // shorter last group the digest of its leaves (level 1) or, when it is
  // a single leaf, that leaf (level 0); nothing for an empty stream. The
  // groups' nodes are hashed in batches. Starts over as Finish does.
  // REQUIRES: fewer than kTreeFanOut full groups were added, so that
  // nothing was folded above level 1.
  void FinishGroups(std::vector<SubtreeDigest>* out);

 private:
  // A level above the leaves (levels_[k - 1] is level k) holds the
  // digests that do not yet make a full group; a group is folded into the
  // level above as soon as it is full, so `count` stays below kTreeFanOut
  // between calls. Levels are only ever added on top; the highest is the
  // last element.
  struct Level {
    size_t count = 0;
    unsigned char digests[kHashBlockSize];
  };

  // Hashes, as one run of batches, `first_blocks` whole blocks at `first`
  // followed by `then_blocks` at `then`, into new leaves; the very last of
  // them is `last_length` bytes long instead (used for a stream's tail).
  void HashLeaves(const unsigned char* first, size_t first_blocks, const unsigned char* then,
                  size_t then_blocks, size_t last_length);
  // Hashes the whole blocks waiting in the stage.
  void FlushStage();
  // Folds every full group of leaves, as one batch, into level 1.
  void FoldLeaves();
  // Returns where the next digest of `level` (1 or more) goes, adding the
  // level first when it does not exist yet.
  unsigned char* NextSlot(size_t level);
  // Counts the digest just written at NextSlot(level) and folds every full
  // group it completes, upward.
  void CommitDigest(size_t level);

  // Reused for the groups above the leaves: FinishInto leaves it in its
  // initial state, which saves an allocation per message.
  std::unique_ptr<crypto::SecureHash> hash_;
  std::vector<Level> levels_;
  // One allocation for two buffers. The stage: bytes of calls too short to
  // be worth a batch of their own, copied until they make one (whole
  // blocks, then at most one partial block). The leaves: their digests,
  // kept until several groups are full, so that the nodes over them are
  // hashed as a batch too.
  std::unique_ptr<unsigned char[]> buffers_;
  unsigned char* stage_ = nullptr;
  size_t stage_bytes_ = 0;
  unsigned char* leaves_ = nullptr;
  size_t leaf_count_ = 0;
};

}  // namespace payload

#endif  // HASHING_TREE_HASHER_H_
