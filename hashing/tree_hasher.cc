// Folding works level by level. Leaf digests are kept until kLeafGroups
// groups of them are full, and the nodes over those groups are then hashed
// as one batch into level 1; above that, a level holding kTreeFanOut
// digests folds at once into the next digest of the level above and
// starts empty again (a node there covers 128^2 leaves or more, too rare
// to be worth a batch). Folding a full group early is always right: a full
// group holds at least two digests, and such a group is hashed whatever
// follows it. What may only be decided at Finish is the fate of a level's
// last, partial group: on the top level a single digest is the root
// itself; everywhere else the group is hashed, even when it holds a single
// digest, exactly as ReduceTreeHash does.
#include "hashing/tree_hasher.h"

#include <algorithm>
#include <cstring>

#include "crypto/secure_hash.h"
#include "crypto/sha256_batch.h"
#include "hashing/zero_subtrees.h"
#include "logging/checks.h"

namespace payload {

namespace {
// Enough levels for any stream a 64-bit byte count can describe (2^52
// leaves need 8 levels above them), so levels_ is allocated once.
constexpr size_t kMaxLevels = 10;
// Leaves hashed in one batch at most: as many as the widest engine has
// lanes. The stage and the leaf digests are what every hasher (one per
// thread, one per piece in flight) carries, so they stay small.
constexpr size_t kLeafBatch = 16;
// A call that brings this many whole blocks has them hashed in place, in
// batches; fewer are copied to the stage until kLeafBatch blocks wait. A
// read hands on 64 KiB at a time, which is 16 blocks.
constexpr size_t kDirectBlocks = 8;
// Groups of leaf digests kept before the nodes over them are hashed.
constexpr size_t kLeafGroups = 4;
constexpr size_t kGroup = static_cast<size_t>(kTreeFanOut);
constexpr size_t kLeafCapacity = kLeafGroups * kGroup;
constexpr size_t kStageBytes = kLeafBatch * kBlockSize;
}  // namespace

TreeHasher::TreeHasher()
    : hash_(crypto::SecureHash::Create(crypto::SecureHash::kSha256)),
      buffers_(new unsigned char[kStageBytes + kLeafCapacity * kDigestLength]),
      stage_(buffers_.get()),
      leaves_(buffers_.get() + kStageBytes) {
  levels_.reserve(kMaxLevels);
}

TreeHasher::~TreeHasher() = default;

void TreeHasher::Update(const void* data, size_t length) {
  if (length == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // First the rest of a block already begun in the stage.
  if (stage_bytes_ % kBlockSize != 0) {
    const size_t take = std::min(length, kBlockSize - stage_bytes_ % kBlockSize);
    std::memcpy(stage_ + stage_bytes_, bytes, take);
    stage_bytes_ += take;
    bytes += take;
    length -= take;
    if (stage_bytes_ % kBlockSize != 0) return;
  }
  // The stage now holds whole blocks only, at most kLeafBatch of them.
  const size_t staged = stage_bytes_ / kBlockSize;
  const size_t whole = length / kBlockSize;
  if (whole >= kDirectBlocks || staged + whole >= kLeafBatch) {
    HashLeaves(stage_, staged, bytes, whole, kBlockSize);
    stage_bytes_ = 0;
    bytes += whole * kBlockSize;
    length -= whole * kBlockSize;
  }
  // Whatever is left fits: fewer than kLeafBatch whole blocks in all, and
  // a part of one.
  std::memcpy(stage_ + stage_bytes_, bytes, length);
  stage_bytes_ += length;
}

void TreeHasher::UpdateZeros(uint64_t length) {
  static constexpr unsigned char kZeros[kBlockSize] = {};
  // First the rest of a block already begun, as bytes.
  if (stage_bytes_ % kBlockSize != 0) {
    const size_t take = static_cast<size_t>(
        std::min<uint64_t>(length, kBlockSize - stage_bytes_ % kBlockSize));
    Update(kZeros, take);
    length -= take;
  }
  // Then whole blocks, each time the largest zero subtree that starts
  // here and fits. Lower levels are empty whenever the position is
  // aligned for a level, so a subtree digest lands where its leaves would
  // have been folded.
  uint64_t blocks = length / kBlockSize;
  while (blocks != 0) {
    size_t level = 0;
    uint64_t span = 1;
    while (level + 1 < kZeroSubtreeLevels && IsAlignedFor(level + 1) &&
           span * kTreeFanOut <= blocks) {
      ++level;
      span *= kTreeFanOut;
    }
    AddSubtreeDigest(level, ZeroSubtreeDigest(level));
    blocks -= span;
  }
  Update(kZeros, static_cast<size_t>(length % kBlockSize));
}

bool TreeHasher::IsAlignedFor(size_t level) const {
  if (stage_bytes_ % kBlockSize != 0) return false;
  // Counted as if the staged blocks were hashed and every full group
  // folded: each level must then be empty below `level`.
  size_t carry = stage_bytes_ / kBlockSize + leaf_count_;
  for (size_t below = 0; below < level; ++below) {
    if (below != 0 && below - 1 < levels_.size()) carry += levels_[below - 1].count;
    if (carry % kGroup != 0) return false;
    carry /= kGroup;
  }
  return true;
}

void TreeHasher::AddSubtreeDigest(size_t level, const unsigned char* digest) {
  ENSURE(IsAlignedFor(level));
  ENSURE_LT(level, kMaxLevels);
  FlushStage();
  if (level == 0) {
    std::memcpy(leaves_ + leaf_count_ * kDigestLength, digest, kDigestLength);
    if (++leaf_count_ == kLeafCapacity) FoldLeaves();
    return;
  }
  FoldLeaves();
  // The levels below stay empty: a subtree that size would have been
  // folded out of them already.
  while (levels_.size() + 1 < level) levels_.emplace_back();
  std::memcpy(NextSlot(level), digest, kDigestLength);
  CommitDigest(level);
}

std::string TreeHasher::Finish() {
  // Whole blocks were hashed or staged as they arrived, so only a short
  // tail makes one more leaf; an empty stream has the one leaf of no bytes.
  const size_t staged = stage_bytes_ / kBlockSize;
  const size_t tail = stage_bytes_ % kBlockSize;
  const bool empty = stage_bytes_ == 0 && leaf_count_ == 0 && levels_.empty();
  if (tail != 0 || empty) {
    HashLeaves(stage_, staged + 1, nullptr, 0, tail);
  } else {
    HashLeaves(stage_, staged, nullptr, 0, kBlockSize);
  }
  stage_bytes_ = 0;
  FoldLeaves();

  std::string root;
  if (levels_.empty() && leaf_count_ == 1) {
    root.assign(reinterpret_cast<const char*>(leaves_), kDigestLength);
    leaf_count_ = 0;
    return root;
  }
  if (leaf_count_ != 0) {
    // Level 1 holds at most kTreeFanOut - 1 digests, so this one fits; a
    // group it may complete is handled below.
    hash_->AddBytes(leaves_, leaf_count_ * kDigestLength);
    leaf_count_ = 0;
    hash_->FinishInto(NextSlot(1), kDigestLength);
    ++levels_[0].count;
  }
  for (size_t index = 0;; ++index) {
    Level& current = levels_[index];
    const bool top = index + 1 == levels_.size();
    if (top && current.count == 1) {
      root.assign(reinterpret_cast<const char*>(current.digests), kDigestLength);
      break;
    }
    // Below the top, an empty level was folded whole into the one above.
    if (current.count == 0) continue;
    hash_->AddBytes(current.digests, current.count * kDigestLength);
    current.count = 0;
    hash_->FinishInto(NextSlot(index + 2), kDigestLength);
    ++levels_[index + 1].count;
  }
  levels_.clear();  // Keeps the capacity for the next stream.
  return root;
}

void TreeHasher::FinishGroups(std::vector<SubtreeDigest>* out) {
  const size_t staged = stage_bytes_ / kBlockSize;
  const size_t tail = stage_bytes_ % kBlockSize;
  HashLeaves(stage_, staged + (tail != 0 ? 1 : 0), nullptr, 0, tail != 0 ? tail : kBlockSize);
  stage_bytes_ = 0;
  FoldLeaves();
  ENSURE_LE(levels_.size(), 1u) << "groups folded above level 1";
  if (!levels_.empty()) {
    for (size_t i = 0; i < levels_[0].count; ++i) {
      SubtreeDigest& group = out->emplace_back();
      group.level = 1;
      std::memcpy(group.digest, levels_[0].digests + i * kDigestLength, kDigestLength);
    }
  }
  if (leaf_count_ == 1) {
    SubtreeDigest& leaf = out->emplace_back();
    leaf.level = 0;
    std::memcpy(leaf.digest, leaves_, kDigestLength);
  } else if (leaf_count_ > 1) {
    SubtreeDigest& group = out->emplace_back();
    group.level = 1;
    const crypto::Sha256Message node = {leaves_, leaf_count_ * kDigestLength, group.digest};
    crypto::Sha256Batch({&node, 1});
  }
  leaf_count_ = 0;
  levels_.clear();
}

void TreeHasher::HashLeaves(const unsigned char* first, size_t first_blocks,
                            const unsigned char* then, size_t then_blocks, size_t last_length) {
  const size_t total = first_blocks + then_blocks;
  crypto::Sha256Message batch[kLeafBatch];
  for (size_t done = 0; done < total;) {
    const size_t count = std::min({total - done, kLeafBatch, kLeafCapacity - leaf_count_});
    for (size_t i = 0; i < count; ++i) {
      const size_t block = done + i;
      batch[i].data = block < first_blocks ? first + block * kBlockSize
                                           : then + (block - first_blocks) * kBlockSize;
      batch[i].length = block + 1 == total ? last_length : kBlockSize;
      batch[i].digest = leaves_ + (leaf_count_ + i) * kDigestLength;
    }
    crypto::Sha256Batch({batch, count});
    done += count;
    leaf_count_ += count;
    if (leaf_count_ == kLeafCapacity) FoldLeaves();
  }
}

void TreeHasher::FlushStage() {
  ENSURE_EQ(0u, stage_bytes_ % kBlockSize);
  HashLeaves(stage_, stage_bytes_ / kBlockSize, nullptr, 0, kBlockSize);
  stage_bytes_ = 0;
}

void TreeHasher::FoldLeaves() {
  const size_t groups = leaf_count_ / kGroup;
  if (groups == 0) return;
  crypto::Sha256Message batch[kLeafGroups];
  unsigned char nodes[kLeafGroups][kDigestLength];
  for (size_t group = 0; group < groups; ++group) {
    batch[group] = {leaves_ + group * kHashBlockSize, kHashBlockSize, nodes[group]};
  }
  crypto::Sha256Batch({batch, groups});
  for (size_t group = 0; group < groups; ++group) {
    std::memcpy(NextSlot(1), nodes[group], kDigestLength);
    CommitDigest(1);
  }
  const size_t rest = leaf_count_ % kGroup;
  std::memmove(leaves_, leaves_ + groups * kHashBlockSize, rest * kDigestLength);
  leaf_count_ = rest;
}

unsigned char* TreeHasher::NextSlot(size_t level) {
  if (level == levels_.size() + 1) levels_.emplace_back();
  Level& target = levels_[level - 1];
  return target.digests + target.count * kDigestLength;
}

void TreeHasher::CommitDigest(size_t level) {
  while (++levels_[level - 1].count == kGroup) {
    hash_->AddBytes(levels_[level - 1].digests, kHashBlockSize);
    levels_[level - 1].count = 0;
    hash_->FinishInto(NextSlot(level + 1), kDigestLength);
    ++level;
  }
}

}  // namespace payload
