#include "hashing/tree_hash.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

// The digests of consecutive groups of `size` entries of `level`.
Digests Groups(const Digests& level, size_t size) {
  Digests out;
  for (size_t begin = 0; begin < level.size(); begin += size) {
    out.push_back(Sha(Cat(level, begin, std::min(level.size(), begin + size))));
  }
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
    {0, kBlockSize, 1},     {1, kBlockSize, 1},     {4095, kBlockSize, 1},
    {4096, kBlockSize, 1},  {4097, kBlockSize, 2},  {8192, kBlockSize, 2},
    {8193, kBlockSize, 3},  {3 * 4096 + 7, kBlockSize, 4},
    {10, 3, 4},             {3, 1, 3},              {5, std::numeric_limits<size_t>::max(), 1},
    // A block size of 0 yields the one digest of no bytes and stops.
    {0, 0, 1},              {3, 0, 1},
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

// The root of a file's bytes, end to end, as the run computes it.
struct FileRootCase {
  size_t size;
  std::string (*expected)(const std::string& data);
};
const FileRootCase kFileRootCases[] = {
    {0, [](const std::string&) { return Sha(""); }},
    {1, [](const std::string& d) { return Sha(d); }},
    {4096, [](const std::string& d) { return Sha(d); }},
    {4097, [](const std::string& d) { return Sha(Sha(d.substr(0, 4096)) + Sha(d.substr(4096))); }},
    {8192,
     [](const std::string& d) { return Sha(Sha(d.substr(0, 4096)) + Sha(d.substr(4096))); }},
};

TEST(ReduceTreeHashTest, RootOfFileContents) {
  for (const FileRootCase& c : kFileRootCases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    const std::string data = Bytes(c.size);
    Digests leaves;
    HashBlocks(data, kBlockSize, &leaves);
    EXPECT_EQ(Hex(c.expected(data)), Hex(ReduceTreeHash(leaves, kTreeFanOut)));
  }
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
    {129, kTreeFanOut,
     [](const Digests& l) { return Sha(Sha(Cat(l, 0, 128)) + Sha(l[128])); }},
    {3, 2, [](const Digests& l) { return Sha(Sha(l[0] + l[1]) + Sha(l[2])); }},
    {4, 2, [](const Digests& l) { return Sha(Sha(l[0] + l[1]) + Sha(l[2] + l[3])); }},
    {5, 3, [](const Digests& l) { return Sha(Sha(Cat(l, 0, 3)) + Sha(Cat(l, 3, 5))); }},
    {5, std::numeric_limits<int32_t>::max(), [](const Digests& l) { return Sha(Cat(l, 0, 5)); }},
    // 16384 leaves (a 64 MiB file): one full level of 128 below the root.
    {16384, kTreeFanOut,
     [](const Digests& l) {
       const Digests level1 = Groups(l, 128);
       EXPECT_EQ(128u, level1.size());
       return Sha(Cat(level1, 0, level1.size()));
     }},
    // One leaf more needs a third level: 129 digests, then two.
    {16385, kTreeFanOut,
     [](const Digests& l) {
       const Digests level1 = Groups(l, 128);
       EXPECT_EQ(129u, level1.size());
       return Sha(Sha(Cat(level1, 0, 128)) + Sha(level1[128]));
     }},
};

TEST(ReduceTreeHashTest, RootOfLeaves) {
  for (const TreeCase& c : kTreeCases) {
    SCOPED_TRACE(std::to_string(c.leaves) + " leaves, fan-out " + std::to_string(c.fan_out));
    const Digests leaves = Leaves(c.leaves);
    const Digests before = leaves;
    EXPECT_EQ(Hex(c.expected(leaves)), Hex(ReduceTreeHash(leaves, c.fan_out)));
    EXPECT_EQ(before, leaves);
  }
}

TEST(ReduceTreeHashTest, NoRoot) {
  struct NoRootCase {
    size_t leaves;
    int32_t fan_out;
  };
  constexpr NoRootCase kCases[] = {
      {3, 1}, {3, 0}, {3, -1}, {3, std::numeric_limits<int32_t>::min()},
      {1, 1}, {1, 0}, {0, kTreeFanOut}, {0, 2},
  };
  for (const NoRootCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.leaves) + " leaves, fan-out " + std::to_string(c.fan_out));
    EXPECT_EQ("", Hex(ReduceTreeHash(Leaves(c.leaves), c.fan_out)));
  }
}

}  // namespace
}  // namespace payload
