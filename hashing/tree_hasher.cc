// Folding works level by level. Every leaf digest is written straight
// into the leaf level's group buffer; when a level holds kTreeFanOut
// digests, their hash becomes the next digest of the level above and the
// level starts empty again. Folding a full group early is always right:
// a full group holds at least two digests, and such a group is hashed
// whatever follows it. What may only be decided at Finish is the fate of
// a level's last, partial group: on the top level a single digest is the
// root itself; everywhere else the group is hashed, even when it holds a
// single digest, exactly as ReduceTreeHash does.
#include "hashing/tree_hasher.h"

#include <algorithm>
#include <cstring>

#include "crypto/secure_hash.h"
#include "hashing/zero_subtrees.h"
#include "logging/checks.h"

namespace payload {

namespace {
// Enough levels for any stream a 64-bit byte count can describe (2^52
// leaves need 8 levels above them), so levels_ is allocated once.
constexpr size_t kMaxLevels = 10;
}  // namespace

TreeHasher::TreeHasher() : hash_(crypto::SecureHash::Create(crypto::SecureHash::kSha256)) {
  levels_.reserve(kMaxLevels);
}

TreeHasher::~TreeHasher() = default;

void TreeHasher::Update(const void* data, size_t length) {
  if (length == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (partial_length_ != 0) {
    const size_t take = std::min(length, kBlockSize - partial_length_);
    std::memcpy(partial_ + partial_length_, bytes, take);
    partial_length_ += take;
    bytes += take;
    length -= take;
    if (partial_length_ < kBlockSize) return;
    AddLeaf(partial_, kBlockSize);
    partial_length_ = 0;
  }
  for (; length >= kBlockSize; bytes += kBlockSize, length -= kBlockSize) {
    AddLeaf(bytes, kBlockSize);
  }
  if (length != 0) {
    std::memcpy(partial_, bytes, length);
    partial_length_ = length;
  }
}

void TreeHasher::UpdateZeros(uint64_t length) {
  static constexpr unsigned char kZeros[kBlockSize] = {};
  // First the rest of a block already begun, as bytes.
  if (partial_length_ != 0) {
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(length, kBlockSize - partial_length_));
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
  if (partial_length_ != 0) return false;
  const size_t levels = std::min(level, levels_.size());
  for (size_t below = 0; below < levels; ++below) {
    if (levels_[below].count != 0) return false;
  }
  return true;
}

void TreeHasher::AddSubtreeDigest(size_t level, const unsigned char* digest) {
  ENSURE(IsAlignedFor(level));
  ENSURE_LT(level, kMaxLevels);
  // The levels below stay empty: a subtree that size would have been
  // folded out of them already.
  while (levels_.size() < level) levels_.emplace_back();
  std::memcpy(NextSlot(level), digest, kDigestLength);
  CommitDigest(level);
}

std::string TreeHasher::Finish() {
  // A full last block was hashed as it arrived, so only a short tail
  // makes one more leaf; an empty stream has the one leaf of no bytes.
  if (partial_length_ != 0 || levels_.empty()) AddLeaf(partial_, partial_length_);
  partial_length_ = 0;

  std::string root;
  for (size_t level = 0;; ++level) {
    Level& current = levels_[level];
    const bool top = level + 1 == levels_.size();
    if (top && current.count == 1) {
      root.assign(reinterpret_cast<const char*>(current.digests), kDigestLength);
      break;
    }
    // Below the top, an empty level was folded whole into the one above.
    if (current.count == 0) continue;
    hash_->AddBytes(current.digests, current.count * kDigestLength);
    current.count = 0;
    // The level above holds at most kTreeFanOut - 1 digests, so this one
    // fits; a group it may complete is handled on the next round.
    hash_->FinishInto(NextSlot(level + 1), kDigestLength);
    ++levels_[level + 1].count;
  }
  levels_.clear();  // Keeps the capacity for the next stream.
  return root;
}

void TreeHasher::AddLeaf(const unsigned char* block, size_t length) {
  hash_->AddBytes(block, length);
  hash_->FinishInto(NextSlot(0), kDigestLength);
  CommitDigest(0);
}

unsigned char* TreeHasher::NextSlot(size_t level) {
  if (level == levels_.size()) levels_.emplace_back();
  Level& target = levels_[level];
  return target.digests + target.count * kDigestLength;
}

void TreeHasher::CommitDigest(size_t level) {
  while (++levels_[level].count == static_cast<size_t>(kTreeFanOut)) {
    hash_->AddBytes(levels_[level].digests, kHashBlockSize);
    levels_[level].count = 0;
    hash_->FinishInto(NextSlot(level + 1), kDigestLength);
    ++level;
  }
}

}  // namespace payload
