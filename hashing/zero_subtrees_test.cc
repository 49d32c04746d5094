/*
 * Checks the zero digests against OpenSSL's SHA-256, then how a TreeHasher mixes bytes, holes and
 * ready subtree digests. The layout tests hash one stream by two routes and expect equal roots, so
 * no expected digest is written down. RootOfBytes feeds the zeros of a hole as data, while
 * RootWithHoles passes only the hole's length; both must generate the same data bytes at the same
 * stream position, or the comparison means nothing.
 */
#include "hashing/zero_subtrees.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hashing/tree_hash.h"
#include "hashing/tree_hasher.h"

namespace payload {
namespace {

std::string Sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

TEST(ZeroSubtreesTest, DigestsFollowFromFirstPrinciples) {
  std::string expected = Sha256(std::string(kBlockSize, '\0'));
  for (size_t level = 0; level < kZeroSubtreeLevels; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ZeroSubtreeDigest(level)), kDigestLength),
              expected);
    std::string children;
    for (int32_t i = 0; i < kTreeFanOut; ++i) children += expected;
    // Becomes the expectation for the next level: 128 digests of 32 bytes, so 4096 bytes are
    // hashed per step.
    expected = Sha256(children);
  }
}

// A stream described as runs: `zeros` says whether a run is a hole (added
// with UpdateZeros) or data (seeded non-zero bytes, added with Update).
struct Run {
  bool zeros;
  uint64_t length;
};

struct LayoutCase {
  const char* name;
  std::vector<Run> runs;
};

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kSubtree = kBlockSize * kTreeFanOut;  // 512 KiB

// The root from the real bytes, every zero among them hashed.
std::string RootOfBytes(const std::vector<Run>& runs) {
  TreeHasher hasher;
  uint64_t position = 0;
  std::string chunk;
  for (const Run& run : runs) {
    for (uint64_t done = 0; done < run.length;) {
      // Runs are fed at most 4 MiB at a time, so a hole of 64 MiB and one byte takes 17 updates
      // and never a buffer of its full size.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(run.length - done, 4 * kMiB));
      chunk.assign(take, '\0');
      if (!run.zeros) {
        // Values run from 1 to 251, so data never holds a zero. A block advances the pattern by
        // 4096 mod 251 = 80, so neighbouring data blocks differ and a swapped or misplaced one
        // would change the root.
        for (size_t i = 0; i < take; ++i) chunk[i] = static_cast<char>(1 + (position + i) % 251);
      }
      hasher.Update(chunk.data(), chunk.size());
      done += take;
      position += take;
    }
  }
  return hasher.Finish();
}

// Takes the same runs as RootOfBytes, but each data run goes in as one update, so the two routes
// also differ in how they cut the data.
std::string RootWithHoles(const std::vector<Run>& runs) {
  TreeHasher hasher;
  uint64_t position = 0;
  std::string chunk;
  for (const Run& run : runs) {
    if (run.zeros) {
      hasher.UpdateZeros(run.length);
    } else {
      chunk.resize(static_cast<size_t>(run.length));
      for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(1 + (position + i) % 251);
      hasher.Update(chunk.data(), chunk.size());
    }
    // Holes count too: the data pattern depends on the stream position, and skipping them here
    // would give later data runs other bytes than RootOfBytes makes.
    position += run.length;
  }
  return hasher.Finish();
}

TEST(ZeroSubtreesTest, HolesGiveTheRootOfTheirZeros) {
  // The lengths sit around block and subtree edges. In "data cut inside a block", 4095 data bytes
  // leave one byte of the block open; the hole of 524290 fills it, covers 128 whole blocks that
  // straddle two subtrees, and leaves one zero in a block that the last data byte joins.
  const LayoutCase kCases[] = {
      {"empty hole", {{true, 0}}},
      {"all hole, one byte", {{true, 1}}},
      {"all hole, one block", {{true, kBlockSize}}},
      {"all hole, one subtree", {{true, kSubtree}}},
      {"all hole, subtree and a block", {{true, kSubtree + kBlockSize}}},
      {"all hole, 64 MiB", {{true, 64 * kMiB}}},
      {"all hole, 64 MiB and a byte", {{true, 64 * kMiB + 1}}},
      {"hole first", {{true, 3 * kSubtree}, {false, 100}}},
      {"hole last", {{false, 100}, {true, 3 * kSubtree}}},
      {"data cut inside a block", {{false, 4095}, {true, kSubtree + 2}, {false, 1}}},
      {"holes smaller than a block", {{false, 10}, {true, 100}, {false, 10}, {true, 4000}}},
      {"hole from a block boundary", {{false, kBlockSize}, {true, kSubtree}, {false, 7}}},
      {"around 512 KiB",
       {{false, kSubtree - 1}, {true, 2}, {false, kSubtree - 1}, {true, kSubtree + 1}}},
      {"data at an odd offset in a long hole",
       {{true, 64 * kMiB + 12345}, {false, kMiB}, {true, 64 * kMiB - 1}}},
      {"around 64 MiB", {{false, 64 * kMiB - 5}, {true, 10}, {false, 3}}},
      {"alternating",
       {{true, kBlockSize},
        {false, kBlockSize},
        {true, kSubtree - kBlockSize},
        {false, 1},
        {true, kSubtree * 2 - 1}}},
  };
  for (const LayoutCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RootWithHoles(c.runs), RootOfBytes(c.runs));
  }
}

TEST(ZeroSubtreesTest, HugeHoleCostsDigestsNotBytes) {
  // 1 TiB of zeros is 2^28 = 128^4 zero leaves: its root is the level-4
  // zero digest, reached without hashing a terabyte (the test would not
  // end otherwise).
  TreeHasher hasher;
  hasher.UpdateZeros(uint64_t{1} << 40);
  EXPECT_EQ(hasher.Finish(),
            std::string(reinterpret_cast<const char*>(ZeroSubtreeDigest(4)), kDigestLength));
}

TEST(ZeroSubtreesTest, SubtreeDigestsJoinWhereTheirBytesWould) {
  // Pieces hashed apart, each a whole subtree, give the same root.
  const std::string piece(kSubtree, 'p');
  TreeHasher one;
  for (int i = 0; i < 3; ++i) one.Update(piece.data(), piece.size());
  one.Update("tail", 4);
  TreeHasher apart;
  for (int i = 0; i < 3; ++i) {
    TreeHasher piece_hasher;
    piece_hasher.Update(piece.data(), piece.size());
    // The piece is exactly 128 blocks, so its root is the digest of a level-1 subtree.
    const std::string digest = piece_hasher.Finish();
    ASSERT_TRUE(apart.IsAlignedFor(1));
    apart.AddSubtreeDigest(1, reinterpret_cast<const unsigned char*>(digest.data()));
  }
  // Plain bytes may follow ready digests: the tail opens a new block after the third subtree.
  apart.Update("tail", 4);
  EXPECT_EQ(apart.Finish(), one.Finish());
}

TEST(ZeroSubtreesDeathTest, MisalignedSubtreeIsABrokenInvariant) {
  TreeHasher hasher;
  hasher.Update("x", 1);
  // One byte leaves a block open, so not even a single leaf can join here.
  EXPECT_FALSE(hasher.IsAlignedFor(0));
  EXPECT_DEATH(hasher.AddSubtreeDigest(0, ZeroSubtreeDigest(0)), "Check failed: ");
}

}  // namespace
}  // namespace payload
