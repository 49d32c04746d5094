#include "hashing/file_batch.h"

#include <algorithm>
#include <cstring>

#include "crypto/sha256_batch.h"
#include "logging/checks.h"

namespace payload {

void FileBatch::Begin() {
  ENSURE(HasRoomFor(0));
  if (data_ == nullptr) data_.reset(new unsigned char[kCapacityBytes]);
  begun_at_ = used_;
}

bool FileBatch::Add(const void* data, size_t length) {
  if (length > kCapacityBytes - used_) return false;
  if (length != 0) std::memcpy(data_.get() + used_, data, length);
  used_ += length;
  return true;
}

bool FileBatch::AddZeros(uint64_t length) {
  if (length > kCapacityBytes - used_) return false;
  std::memset(data_.get() + used_, 0, static_cast<size_t>(length));
  used_ += static_cast<size_t>(length);
  return true;
}

void FileBatch::End(uint64_t tag) {
  ENSURE_LT(files_, kMaxFiles);
  files_held_[files_++] = {begun_at_, used_ - begun_at_, tag};
  begun_at_ = used_;
}

void FileBatch::HashAll() {
  // Every leaf of every file, as one batch; a file's leaves lie side by
  // side, so the node over them reads them in place.
  crypto::Sha256Message leaves[kMaxLeaves];
  size_t first_leaf[kMaxFiles];
  size_t leaf_count[kMaxFiles];
  size_t count = 0;
  for (size_t i = 0; i < files_; ++i) {
    const HeldFile& file = files_held_[i];
    first_leaf[i] = count;
    size_t at = 0;
    do {
      const size_t length = std::min(kBlockSize, file.length - at);
      leaves[count] = {data_.get() + file.at + at, length, leaves_[count]};
      ++count;
      at += length;
    } while (at < file.length);
    leaf_count[i] = count - first_leaf[i];
  }
  crypto::Sha256Batch({leaves, count});

  // The node over each file's leaves, as a second batch; a file of one
  // leaf has that leaf for its root.
  crypto::Sha256Message nodes[kMaxFiles];
  size_t node_count = 0;
  for (size_t i = 0; i < files_; ++i) {
    if (leaf_count[i] == 1) {
      std::memcpy(roots_[i], leaves_[first_leaf[i]], kDigestLength);
      continue;
    }
    nodes[node_count++] = {leaves_[first_leaf[i]], leaf_count[i] * kDigestLength, roots_[i]};
  }
  crypto::Sha256Batch({nodes, node_count});
}

}  // namespace payload
