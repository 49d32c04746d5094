// Block hashes and the tree hash: the fingerprint of one file's bytes.
// The bytes are cut into consecutive kBlockSize blocks whose SHA-256
// digests are the leaves; every interior node is the SHA-256 digest of up
// to kTreeFanOut consecutive child digests, and the one node left at the
// top is the root. A digest is kDigestLength raw bytes in a std::string.
// These are the whole-buffer forms; TreeHasher (tree_hasher.h) computes
// the same root from a stream in bounded memory.
#ifndef HASHING_TREE_HASH_H_
#define HASHING_TREE_HASH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace payload {

constexpr size_t kBlockSize = 4096;   // Bytes of file data per leaf.
constexpr int32_t kTreeFanOut = 128;  // Children per interior node.
constexpr size_t kDigestLength = 32;  // SHA-256.
// Bytes one interior node hashes at most: kTreeFanOut child digests.
constexpr size_t kHashBlockSize = kTreeFanOut * kDigestLength;
static_assert(kHashBlockSize == 4096);

// Appends to `leaves`, after whatever it already holds, the SHA-256 digest
// of each consecutive `block_size`-byte block of `data` (the last block
// may be shorter). Always appends at least one digest: empty data, or a
// block size of 0, yields exactly the digest of the empty string. Data
// whose size is a multiple of `block_size` gets no digest for an empty
// tail.
void HashBlocks(const std::string& data, size_t block_size, std::vector<std::string>* leaves);

// Folds `leaves` into the root of a tree in which every interior node is
// the SHA-256 digest of up to `fan_out` consecutive children, grouped from
// the first; a last group of a single digest is hashed like any other.
// A list of exactly one digest is its own root and is returned unhashed.
// Returns the empty string when there is no root: `fan_out` below 2 or
// `leaves` empty.
std::string ReduceTreeHash(const std::vector<std::string>& leaves, int32_t fan_out);

}  // namespace payload

#endif  // HASHING_TREE_HASH_H_
