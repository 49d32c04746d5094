// Every block and every group gets its own, freshly created hash object,
// so no state can leak from one message into the next. A group is hashed
// digest by digest, which is the same as hashing the concatenation of its
// digests.
#include "hashing/tree_hash.h"

#include <algorithm>
#include <memory>

#include "crypto/secure_hash.h"

namespace payload {
namespace {

// Appends a zero-filled digest to `level` and finishes `hash` into it.
void FinishIntoNewDigest(crypto::SecureHash* hash, std::vector<std::string>* level) {
  level->emplace_back(kDigestLength, '\0');
  hash->FinishInto(level->back().data(), kDigestLength);
}

}  // namespace

void HashBlocks(const std::string& data, size_t block_size, std::vector<std::string>* leaves) {
  if (block_size != 0) {
    const size_t blocks = data.size() / block_size + (data.size() % block_size != 0);
    leaves->reserve(leaves->size() + std::max<size_t>(1, blocks));
  }
  size_t offset = 0;
  for (;;) {
    const size_t length = std::min(data.size() - offset, block_size);
    std::unique_ptr<crypto::SecureHash> hash =
        crypto::SecureHash::Create(crypto::SecureHash::kSha256);
    hash->AddBytes(data.data() + offset, length);
    FinishIntoNewDigest(hash.get(), leaves);
    // A zero-length block ends the walk: it is the one block of empty
    // data, or a block size of 0, which would otherwise never advance.
    if (length == 0) return;
    offset += length;
    if (offset >= data.size()) return;
  }
}

std::string ReduceTreeHash(const std::vector<std::string>& leaves, int32_t fan_out) {
  if (fan_out < 2 || leaves.empty()) return std::string();
  if (leaves.size() == 1) return leaves.front();

  const size_t group_size = static_cast<size_t>(fan_out);
  // The leaves are read in place; only the levels above them are owned.
  const std::vector<std::string>* current = &leaves;
  std::vector<std::string> next;
  std::vector<std::string> owned;
  while (current->size() > 1) {
    next.clear();
    next.reserve((current->size() + group_size - 1) / group_size);
    for (size_t begin = 0; begin < current->size(); begin += group_size) {
      const size_t end = begin + std::min(group_size, current->size() - begin);
      std::unique_ptr<crypto::SecureHash> hash =
          crypto::SecureHash::Create(crypto::SecureHash::kSha256);
      for (size_t i = begin; i < end; ++i) {
        hash->AddBytes((*current)[i].data(), (*current)[i].size());
      }
      FinishIntoNewDigest(hash.get(), &next);
    }
    owned.swap(next);
    current = &owned;
  }
  return current->front();
}

}  // namespace payload
