#include "hashing/piece_hasher.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace payload {
namespace {

SubtreeDigest MakeDigest(uint8_t level, const std::string& digest) {
  SubtreeDigest subtree;
  subtree.level = level;
  std::memcpy(subtree.digest, digest.data(), kDigestLength);
  return subtree;
}

}  // namespace

void PieceHasher::Update(const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length != 0) {
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(length, kSubtreeBytes - group_bytes_));
    group_.Update(bytes, take);
    group_bytes_ += take;
    bytes += take;
    length -= take;
    EndFullGroup();
  }
}

void PieceHasher::UpdateZeros(uint64_t length) {
  while (length != 0) {
    const uint64_t take = std::min<uint64_t>(length, kSubtreeBytes - group_bytes_);
    group_.UpdateZeros(take);
    group_bytes_ += take;
    length -= take;
    EndFullGroup();
  }
}

void PieceHasher::EndFullGroup() {
  if (group_bytes_ < kSubtreeBytes) return;
  done_.push_back(MakeDigest(1, group_.Finish()));
  group_bytes_ = 0;
}

void PieceHasher::Finish(std::vector<SubtreeDigest>* out) {
  if (group_bytes_ != 0) {
    // A group of one leaf has that leaf for its digest, unhashed, as a
    // whole stream of one block does; in the file it sits below groups
    // and is hashed when the pieces are joined.
    const bool single_leaf = group_bytes_ <= kBlockSize;
    done_.push_back(MakeDigest(single_leaf ? 0 : 1, group_.Finish()));
    group_bytes_ = 0;
  }
  out->insert(out->end(), done_.begin(), done_.end());
  done_.clear();
}

}  // namespace payload
