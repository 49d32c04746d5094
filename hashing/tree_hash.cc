// The blocks of the data, and the groups of each level, are independent
// messages, so each list of them is hashed as batches (crypto/
// sha256_batch.h): every message gets its own digest, exactly as a fresh
// hash object per message would give. A group is the concatenation of its
// digests.
#include "hashing/tree_hash.h"

#include <algorithm>

#include "crypto/sha256_batch.h"

namespace payload {
namespace {

// Messages handed to the hasher at once: enough to fill the widest
// engine's lanes a few times, few enough to stay on the stack.
constexpr size_t kBatch = 64;

}  // namespace

void HashBlocks(const std::string& data, size_t block_size, std::vector<std::string>* leaves) {
  // A block size of 0, like empty data, gives the one digest of no bytes.
  const size_t blocks =
      block_size == 0 || data.empty() ? 1 : data.size() / block_size + (data.size() % block_size != 0);
  const size_t first = leaves->size();
  leaves->resize(first + blocks, std::string(kDigestLength, '\0'));
  crypto::Sha256Message batch[kBatch];
  for (size_t done = 0; done < blocks;) {
    const size_t count = std::min(kBatch, blocks - done);
    for (size_t i = 0; i < count; ++i) {
      const size_t offset = (done + i) * block_size;
      batch[i].data = data.data() + offset;
      batch[i].length = block_size == 0 ? 0 : std::min(block_size, data.size() - offset);
      batch[i].digest = reinterpret_cast<unsigned char*>((*leaves)[first + done + i].data());
    }
    crypto::Sha256Batch({batch, count});
    done += count;
  }
}

std::string ReduceTreeHash(const std::vector<std::string>& leaves, int32_t fan_out) {
  if (fan_out < 2 || leaves.empty()) return std::string();
  if (leaves.size() == 1) return leaves.front();

  const size_t group_size = static_cast<size_t>(fan_out);
  // The leaves are read in place; only the levels above them are owned.
  // Each level is laid out as one run of bytes, the concatenation of its
  // digests, so a group is one message.
  const std::vector<std::string>* current = &leaves;
  std::vector<std::string> next;
  std::vector<std::string> owned;
  std::string joined;
  std::vector<size_t> starts;
  crypto::Sha256Message batch[kBatch];
  while (current->size() > 1) {
    joined.clear();
    starts.clear();
    for (size_t i = 0; i < current->size(); ++i) {
      if (i % group_size == 0) starts.push_back(joined.size());
      joined += (*current)[i];
    }
    starts.push_back(joined.size());
    const size_t groups = starts.size() - 1;
    next.assign(groups, std::string(kDigestLength, '\0'));
    for (size_t done = 0; done < groups;) {
      const size_t count = std::min(kBatch, groups - done);
      for (size_t i = 0; i < count; ++i) {
        const size_t group = done + i;
        batch[i].data = joined.data() + starts[group];
        batch[i].length = starts[group + 1] - starts[group];
        batch[i].digest = reinterpret_cast<unsigned char*>(next[group].data());
      }
      crypto::Sha256Batch({batch, count});
      done += count;
    }
    owned.swap(next);
    current = &owned;
  }
  return current->front();
}

}  // namespace payload
