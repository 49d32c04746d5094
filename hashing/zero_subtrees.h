// The digests of subtrees made only of zero bytes. A run of zeros (a hole
// of a sparse file) of 128^k aligned full blocks always has the same
// digest at level k, so it can join a tree hash without being read or
// hashed. Computed once, on first use, from first principles.
#ifndef HASHING_ZERO_SUBTREES_H_
#define HASHING_ZERO_SUBTREES_H_

#include <cstddef>

namespace payload {

// Levels with a known digest: level 0 is the leaf of one all-zero block,
// level k the root of 128^k such leaves. Eight levels above the leaves
// cover more blocks than a 64-bit file size can hold.
inline constexpr size_t kZeroSubtreeLevels = 9;

// The 32-byte digest of the all-zero subtree of `level` leaves.
// REQUIRES: level < kZeroSubtreeLevels. Safe to call from any thread.
const unsigned char* ZeroSubtreeDigest(size_t level);

}  // namespace payload

#endif  // HASHING_ZERO_SUBTREES_H_
