// The roots do not depend on which SHA-256 engine hashes the batches: each
// engine this build and processor have is forced in turn, and every way of
// computing a root (whole buffer, stream in any cutting, pieces joined,
// holes as zero runs) must give what a plain one-message-at-a-time
// reference gives, computed here apart from the code under test.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/sha256_batch.h"
#include "crypto/sha256_engine_for_testing.h"
#include "hashing/fake_file_for_testing.h"
#include "hashing/file_pieces.h"
#include "hashing/piece_hasher.h"
#include "hashing/reference_root_for_testing.h"
#include "hashing/tree_hash.h"
#include "hashing/tree_hasher.h"

namespace payload {
namespace {

using testing_files::FakeFile;

using testing_files::ReferenceRoot;
using testing_files::Sha256;

std::string BytesOf(const FakeFile& file) {
  std::string bytes(file.size, '\0');
  for (uint64_t i = 0; i < file.size; ++i) bytes[i] = testing_files::ByteAt(file, i);
  return bytes;
}

std::string StreamRoot(const std::string& data, size_t chunk) {
  TreeHasher hasher;
  for (size_t at = 0; at < data.size(); at += chunk) {
    hasher.Update(data.data() + at, std::min(chunk, data.size() - at));
  }
  return hasher.Finish();
}

std::string BufferRoot(const std::string& data) {
  std::vector<std::string> leaves;
  HashBlocks(data, kBlockSize, &leaves);
  return ReduceTreeHash(leaves, kTreeFanOut);
}

class TreeHashEnginesTest : public crypto::ForcedEngineTest {};

constexpr size_t B = kBlockSize;
constexpr size_t G = static_cast<size_t>(kTreeFanOut);

// Sizes at every edge of a block, a group and a group of groups, hashed
// whole, as a stream cut in several ways, and in pieces where it splits.
TEST_P(TreeHashEnginesTest, RootsOfEverySize) {
  const size_t kSizes[] = {0,         1,         B - 1,         B,         B + 1,
                           G * B - 1, G * B,     G * B + 1,     17 * B + 5, 3 * kPieceBytes + 1,
                           G * G * B + 1};
  for (size_t size : kSizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const FakeFile file{size, size % 97 + 1};
    const std::string data = BytesOf(file);
    const std::string expected = ReferenceRoot(data);
    EXPECT_EQ(expected, BufferRoot(data));
    for (size_t chunk : {size_t{65536}, size_t{4097}, size_t{3 * B}, size_t{1} << 22}) {
      EXPECT_EQ(expected, StreamRoot(data, chunk)) << "in chunks of " << chunk;
    }
    if (size > 2 * kPieceBytes) {
      EXPECT_EQ(expected, testing_files::PieceRoot(file, 65536));
    }
  }
}

// Holes fed as zero runs join their known subtree digests between leaves
// hashed in batches; the root is that of the same bytes read in full.
TEST_P(TreeHashEnginesTest, HolesBetweenBatches) {
  const FakeFile kFiles[] = {
      {G * G * B + 3 * B + 1, 1, 5 * B + 7, G * G * B},  // A hole cut mid-block at both ends.
      {2 * G * B + 9, 2, 0, G * B},                      // A leading hole of one group.
      {G * B * 20, 3, 37 * B, 19 * G * B},               // Whole groups of zeros after 37 leaves.
      {5 * kPieceBytes, 4, kPieceBytes - 1, 4 * kPieceBytes + 1},
  };
  for (const FakeFile& file : kFiles) {
    SCOPED_TRACE("size " + std::to_string(file.size));
    const std::string expected = ReferenceRoot(BytesOf(file));
    for (size_t chunk : {size_t{65536}, size_t{5000}, size_t{1} << 20}) {
      TreeHasher stream;
      testing_files::Feed(file, 0, file.size, chunk, &stream);
      EXPECT_EQ(expected, stream.Finish()) << "stream in chunks of " << chunk;
      EXPECT_EQ(expected, testing_files::PieceRoot(file, chunk)) << "pieces in chunks of " << chunk;
    }
  }
}

// One stream cut into calls of lengths that fall on both sides of the
// in-place threshold, in every order, so that staged copies, in-place
// blocks and block tails mix in every way within and across batches.
TEST_P(TreeHashEnginesTest, CallsOfMixedLengthsInEveryOrder) {
  const size_t kCalls[] = {1, B - 1, B, 7 * B + 1, 8 * B, 40 * B + 3};
  size_t total = 0;
  for (size_t call : kCalls) total += call;
  std::vector<size_t> order = {0, 1, 2, 3, 4, 5};
  const std::string data = BytesOf(FakeFile{total, 9});
  const std::string expected = ReferenceRoot(data);
  // One hasher for all: each stream starts where a finished one left it,
  // which must start over clean.
  TreeHasher hasher;
  size_t permutations = 0;
  do {
    size_t at = 0;
    for (size_t i : order) {
      hasher.Update(data.data() + at, kCalls[i]);
      at += kCalls[i];
    }
    ASSERT_EQ(expected, hasher.Finish()) << "permutation " << permutations;
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(720u, permutations);
}

INSTANTIATE_TEST_SUITE_P(Engines, TreeHashEnginesTest, testing::ValuesIn(crypto::kTreeHashEngines),
                         crypto::EngineParamName);

}  // namespace
}  // namespace payload
