#include "hashing/tree_hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hashing/tree_hash.h"

namespace payload {
namespace {

constexpr size_t kLargest = 16385 * kBlockSize + 1;

// One seeded stream; every case hashes a prefix of it.
const std::string& Stream() {
  static const std::string* const stream = [] {
    auto* bytes = new std::string(kLargest, '\0');
    std::mt19937_64 engine(0x7e57);
    for (size_t i = 0; i < bytes->size(); i += 8) {
      const uint64_t word = engine();
      std::memcpy(bytes->data() + i, &word, std::min<size_t>(8, bytes->size() - i));
    }
    return bytes;
  }();
  return *stream;
}

// The whole-buffer computation, itself checked against one-shot SHA-256
// in tree_hash_test.cc.
std::string Reference(const std::string& data) {
  std::vector<std::string> leaves;
  HashBlocks(data, kBlockSize, &leaves);
  return ReduceTreeHash(leaves, kTreeFanOut);
}

// How a stream is cut into Update calls. A `size` of 0 draws seeded
// random sizes, including empty calls, odd sizes and 64 KiB.
struct Chunking {
  const char* name;
  size_t size;
  bool for_large;  // Also used on streams of tens of MiB.
};
constexpr Chunking kChunkings[] = {
    {"whole", std::numeric_limits<size_t>::max(), true},
    {"1 byte", 1, false},
    {"777 bytes", 777, false},
    {"4095 bytes", 4095, false},
    {"4097 bytes", 4097, false},
    {"64 KiB", 65536, false},
    {"random", 0, true},
};
// Above this, only the chunkings marked for_large run: the others would
// take most of the suite's time while proving nothing the shorter
// streams do not.
constexpr size_t kLargeStream = 4 << 20;

std::string HashInChunks(TreeHasher* hasher, const char* data, size_t length,
                         const Chunking& chunking, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_int_distribution<size_t> odd(1, 2 * kBlockSize - 1);
  for (size_t at = 0; at < length;) {
    size_t size = chunking.size;
    if (size == 0) {
      const uint64_t pick = engine() % 8;
      size = pick == 0 ? 0 : pick == 1 ? 65536 : odd(engine);
    }
    size = std::min(size, length - at);
    hasher->Update(size == 0 ? nullptr : data + at, size);
    at += size;
  }
  return hasher->Finish();
}

void ExpectSameRoots(const std::vector<size_t>& lengths, uint64_t seed) {
  for (size_t length : lengths) {
    SCOPED_TRACE(std::to_string(length) + " bytes, seed " + std::to_string(seed));
    const std::string data = Stream().substr(0, length);
    const std::string expected = Reference(data);
    for (const Chunking& chunking : kChunkings) {
      if (length > kLargeStream && !chunking.for_large) continue;
      SCOPED_TRACE(chunking.name);
      TreeHasher hasher;
      EXPECT_EQ(expected, HashInChunks(&hasher, data.data(), length, chunking, seed));
    }
    ++seed;
  }
}

// Lengths of `leaves` whole blocks, one byte less, and one byte more.
std::vector<size_t> AroundLeafCounts(std::initializer_list<size_t> leaf_counts) {
  std::vector<size_t> lengths;
  for (size_t leaves : leaf_counts) {
    const size_t length = leaves * kBlockSize;
    lengths.insert(lengths.end(), {length - 1, length, length + 1});
  }
  return lengths;
}

TEST(TreeHasherTest, MatchesWholeBufferOnBoundaries) {
  std::vector<size_t> lengths = {0, 1, 4095};  // 4096 and 4097 come from 1 leaf.
  for (size_t length : AroundLeafCounts({1, 2, 127, 128, 129})) lengths.push_back(length);
  ExpectSameRoots(lengths, 1);
}

// 16384 leaves fill the second level exactly; one more needs a third.
TEST(TreeHasherTest, MatchesWholeBufferAroundThirdLevel) {
  ExpectSameRoots(AroundLeafCounts({16384, 16385}), 2);
}

TEST(TreeHasherTest, MatchesWholeBufferOnRandomLengths) {
  constexpr uint64_t kSeed = 20261221;
  std::mt19937_64 engine(kSeed);
  std::uniform_int_distribution<size_t> length_of(0, 3 << 20);
  std::vector<size_t> lengths;
  for (int i = 0; i < 12; ++i) lengths.push_back(length_of(engine));
  ExpectSameRoots(lengths, kSeed);
}

// Finish starts over: a hasher that served a tall tree must give a short
// stream, even an empty one, the root a fresh hasher gives it.
TEST(TreeHasherTest, FinishStartsOver) {
  constexpr size_t kLengths[] = {129 * kBlockSize,     1,          0,
                                 128 * kBlockSize,     kBlockSize, 16385 * kBlockSize,
                                 200 * kBlockSize + 5, 3};
  TreeHasher hasher;
  for (size_t length : kLengths) {
    SCOPED_TRACE(std::to_string(length) + " bytes");
    hasher.Update(Stream().data(), length);
    EXPECT_EQ(Reference(Stream().substr(0, length)), hasher.Finish());
  }
}

}  // namespace
}  // namespace payload
