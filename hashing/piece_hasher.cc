#include "hashing/piece_hasher.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace payload {

void PieceHasher::Update(const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length != 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length, kHeldBytes - held_bytes_));
    groups_.Update(bytes, take);
    held_bytes_ += take;
    bytes += take;
    length -= take;
    TakeGroupsWhenFull();
  }
}

void PieceHasher::UpdateZeros(uint64_t length) {
  while (length != 0) {
    const uint64_t take = std::min<uint64_t>(length, kHeldBytes - held_bytes_);
    groups_.UpdateZeros(take);
    held_bytes_ += take;
    length -= take;
    TakeGroupsWhenFull();
  }
}

void PieceHasher::TakeGroupsWhenFull() {
  if (held_bytes_ < kHeldBytes) return;
  groups_.FinishGroups(&done_);
  held_bytes_ = 0;
}

void PieceHasher::Finish(std::vector<SubtreeDigest>* out) {
  // A last group of one leaf comes as that leaf, unhashed, as a whole
  // stream of one block does; in the file it sits below groups and is
  // hashed when the pieces are joined.
  groups_.FinishGroups(&done_);
  held_bytes_ = 0;
  out->insert(out->end(), done_.begin(), done_.end());
  done_.clear();
}

}  // namespace payload
