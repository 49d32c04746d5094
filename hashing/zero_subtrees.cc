/*
 * Builds a table of all-zero subtree digests from the bottom up, each level hashing copies of the
 * digest below it, and hands out pointers into it on demand.
 */
#include "hashing/zero_subtrees.h"

#include <memory>

#include "crypto/secure_hash.h"
#include "hashing/tree_hash.h"
#include "logging/checks.h"

namespace payload {
namespace {

struct ZeroDigests {
  unsigned char digest[kZeroSubtreeLevels][kDigestLength];
};

ZeroDigests ComputeZeroDigests() {
  ZeroDigests table;
  // One hasher serves all levels in turn, so FinishInto must leave it ready for a new message.
  std::unique_ptr<crypto::SecureHash> hash =
      crypto::SecureHash::Create(crypto::SecureHash::kSha256);
  static constexpr unsigned char kZeros[kBlockSize] = {};
  hash->AddBytes(kZeros, kBlockSize);
  hash->FinishInto(table.digest[0], kDigestLength);
  for (size_t level = 1; level < kZeroSubtreeLevels; ++level) {
    for (int32_t child = 0; child < kTreeFanOut; ++child) {
      hash->AddBytes(table.digest[level - 1], kDigestLength);
    }
    hash->FinishInto(table.digest[level], kDigestLength);
  }
  return table;
}

}  // namespace

const unsigned char* ZeroSubtreeDigest(size_t level) {
  ENSURE_LT(level, kZeroSubtreeLevels);
  // A function-local static: computed once, thread-safe, no start-up cost.
  static const ZeroDigests table = ComputeZeroDigests();
  // Points into the static table, so callers must not free it.
  return table.digest[level];
}

}  // namespace payload
