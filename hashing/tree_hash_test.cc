#include "hashing/tree_hash.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hashing/tree_hasher.h"

namespace payload {
namespace {

using Digests = std::vector<std::string>;

// Every expected value below is built from the library's one-shot SHA-256
// over explicit concatenations, never through the code under test.
std::string Sha(const std::string& message) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string Cat(const Digests& digests, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) out += digests[i];
  return out;
}

// Seeded bytes, so that every block differs and a swapped or shifted
// block changes the result.
std::string Bytes(size_t size) {
  std::mt19937 engine(size);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(engine());
  return out;
}

// Distinct stand-in leaves for the tree tests.
Digests Leaves(size_t count) {
  Digests out;
  for (size_t i = 0; i < count; ++i) out.push_back(Sha("leaf " + std::to_string(i)));
  return out;
}

std::string Hex(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

struct BlocksCase {
  size_t size;
  size_t block_size;
  size_t leaves;
};
constexpr BlocksCase kBlocksCases[] = {
    {0, kBlockSize, 1},
    {1, kBlockSize, 1},
    {4095, kBlockSize, 1},
    {4096, kBlockSize, 1},
    {4097, kBlockSize, 2},
    {8192, kBlockSize, 2},
    {8193, kBlockSize, 3},
    {3 * 4096 + 7, kBlockSize, 4},
    {10, 3, 4},
    {3, 1, 3},
    {5, std::numeric_limits<size_t>::max(), 1},
    // A block size of 0 yields the one digest of no bytes and stops.
    {0, 0, 1},
    {3, 0, 1},
};

TEST(HashBlocksTest, OneDigestPerBlock) {
  for (const BlocksCase& c : kBlocksCases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in blocks of " + std::to_string(c.block_size));
    const std::string data = Bytes(c.size);
    Digests leaves;
    HashBlocks(data, c.block_size, &leaves);
    ASSERT_EQ(c.leaves, leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) {
      SCOPED_TRACE("leaf " + std::to_string(i));
      const std::string block =
          c.block_size == 0 ? std::string() : data.substr(i * c.block_size, c.block_size);
      EXPECT_EQ(Hex(Sha(block)), Hex(leaves[i]));
    }
  }
}

TEST(HashBlocksTest, AppendsAfterExistingDigests) {
  Digests leaves = {"kept", std::string(kDigestLength, 'x')};
  const std::string data = Bytes(4097);
  HashBlocks(data, kBlockSize, &leaves);
  ASSERT_EQ(4u, leaves.size());
  EXPECT_EQ("kept", leaves[0]);
  EXPECT_EQ(std::string(kDigestLength, 'x'), leaves[1]);
  EXPECT_EQ(Hex(Sha(data.substr(0, 4096))), Hex(leaves[2]));
  EXPECT_EQ(Hex(Sha(data.substr(4096))), Hex(leaves[3]));
}

// The digest of block `i` of `data`, and the concatenated digests of
// blocks [begin, end): the leaves exactly as they are defined.
std::string Block(const std::string& data, size_t i) {
  return Sha(data.substr(i * kBlockSize, kBlockSize));
}
std::string Blocks(const std::string& data, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) out += Block(data, i);
  return out;
}

// How a stream is cut into TreeHasher::Update calls.
constexpr size_t kChunkSizes[] = {std::numeric_limits<size_t>::max(), 1, 4095, 4096, 4097, 65536};

// The root of a file's bytes, end to end, as a run computes it, whole and
// streamed: each expectation spells out the tree of its size.
struct FileRootCase {
  size_t size;
  std::string (*expected)(const std::string& data);
};
const FileRootCase kFileRootCases[] = {
    {0, [](const std::string&) { return Sha(""); }},
    {1, [](const std::string& d) { return Sha(d); }},
    {4095, [](const std::string& d) { return Sha(d); }},
    {4096, [](const std::string& d) { return Sha(d); }},
    {4097, [](const std::string& d) { return Sha(Sha(d.substr(0, 4096)) + Sha(d.substr(4096))); }},
    // Exactly two leaves: no leaf for an empty tail.
    {8192, [](const std::string& d) { return Sha(Sha(d.substr(0, 4096)) + Sha(d.substr(4096))); }},
    {8193, [](const std::string& d) { return Sha(Blocks(d, 0, 3)); }},
    // 128 leaves: one level, the hash of all of them.
    {128 * 4096, [](const std::string& d) { return Sha(Blocks(d, 0, 128)); }},
    {128 * 4096 - 1, [](const std::string& d) { return Sha(Blocks(d, 0, 128)); }},
    // 129 leaves: two digests below the root, the second of the last leaf
    // alone, hashed like any other group.
    {129 * 4096,
     [](const std::string& d) { return Sha(Sha(Blocks(d, 0, 128)) + Sha(Block(d, 128))); }},
    {128 * 4096 + 1,
     [](const std::string& d) { return Sha(Sha(Blocks(d, 0, 128)) + Sha(Block(d, 128))); }},
    {300 * 4096 + 5,
     [](const std::string& d) {
       return Sha(Sha(Blocks(d, 0, 128)) + Sha(Blocks(d, 128, 256)) + Sha(Blocks(d, 256, 301)));
     }},
};

TEST(ReduceTreeHashTest, RootOfFileContents) {
  for (const FileRootCase& c : kFileRootCases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    const std::string data = Bytes(c.size);
    const std::string expected = Hex(c.expected(data));
    Digests leaves;
    HashBlocks(data, kBlockSize, &leaves);
    EXPECT_EQ(expected, Hex(ReduceTreeHash(leaves, kTreeFanOut)));
    for (size_t chunk : kChunkSizes) {
      SCOPED_TRACE(chunk == std::numeric_limits<size_t>::max()
                       ? "streamed in one piece"
                       : "streamed in chunks of " + std::to_string(chunk));
      TreeHasher hasher;
      for (size_t at = 0; at < data.size(); at += std::min(chunk, data.size() - at)) {
        hasher.Update(data.data() + at, std::min(chunk, data.size() - at));
      }
      EXPECT_EQ(expected, Hex(hasher.Finish()));
    }
  }
}

// Each level-1 digest of a tree of at least 128 * `groups` leaves: the
// hash of leaves [128 g, 128 g + 128) for g below `groups`, concatenated.
std::string FullGroups(const Digests& l, size_t groups) {
  std::string out;
  for (size_t g = 0; g < groups; ++g) out += Sha(Cat(l, 128 * g, 128 * g + 128));
  return out;
}

struct TreeCase {
  size_t leaves;
  int32_t fan_out;
  std::string (*expected)(const Digests& leaves);
};
const TreeCase kTreeCases[] = {
    // A single leaf is its own root, not hashed again.
    {1, kTreeFanOut, [](const Digests& l) { return l[0]; }},
    {1, 2, [](const Digests& l) { return l[0]; }},
    {2, kTreeFanOut, [](const Digests& l) { return Sha(l[0] + l[1]); }},
    {128, kTreeFanOut, [](const Digests& l) { return Sha(Cat(l, 0, 128)); }},
    // The last group of one digest is hashed like any other group.
    {129, kTreeFanOut, [](const Digests& l) { return Sha(Sha(Cat(l, 0, 128)) + Sha(l[128])); }},
    {3, 2, [](const Digests& l) { return Sha(Sha(l[0] + l[1]) + Sha(l[2])); }},
    {4, 2, [](const Digests& l) { return Sha(Sha(l[0] + l[1]) + Sha(l[2] + l[3])); }},
    {5, 3, [](const Digests& l) { return Sha(Sha(Cat(l, 0, 3)) + Sha(Cat(l, 3, 5))); }},
    {5, std::numeric_limits<int32_t>::max(), [](const Digests& l) { return Sha(Cat(l, 0, 5)); }},
    // 16384 leaves (a 64 MiB file): 128 digests below the root.
    {16384, kTreeFanOut, [](const Digests& l) { return Sha(FullGroups(l, 128)); }},
    // One leaf more needs a third level: 129 digests, then two.
    {16385, kTreeFanOut,
     [](const Digests& l) { return Sha(Sha(FullGroups(l, 128)) + Sha(Sha(l[16384]))); }},
};

TEST(ReduceTreeHashTest, RootOfLeaves) {
  for (const TreeCase& c : kTreeCases) {
    SCOPED_TRACE(std::to_string(c.leaves) + " leaves, fan-out " + std::to_string(c.fan_out));
    const Digests leaves = Leaves(c.leaves);
    const Digests before = leaves;
    const std::string expected = Hex(c.expected(leaves));
    EXPECT_EQ(expected, Hex(ReduceTreeHash(leaves, c.fan_out)));
    EXPECT_EQ(before, leaves);
    if (c.fan_out != kTreeFanOut) continue;
    // The streaming hasher takes the same leaves as digests of one-block
    // subtrees.
    TreeHasher hasher;
    for (const std::string& leaf : leaves) {
      hasher.AddSubtreeDigest(0, reinterpret_cast<const unsigned char*>(leaf.data()));
    }
    EXPECT_EQ(expected, Hex(hasher.Finish()));
  }
}

TEST(ReduceTreeHashTest, NoRoot) {
  struct NoRootCase {
    size_t leaves;
    int32_t fan_out;
  };
  constexpr NoRootCase kCases[] = {
      {3, 1}, {3, 0}, {3, -1},          {3, std::numeric_limits<int32_t>::min()},
      {1, 1}, {1, 0}, {0, kTreeFanOut}, {0, 2},
  };
  for (const NoRootCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.leaves) + " leaves, fan-out " + std::to_string(c.fan_out));
    EXPECT_EQ("", Hex(ReduceTreeHash(Leaves(c.leaves), c.fan_out)));
  }
}

}  // namespace
}  // namespace payload
