#include "crypto/sha256_batch.h"
#include "crypto/sha256_engine_for_testing.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace crypto {
namespace {

// The reference digest, through the cryptographic library's one-shot call
// rather than either engine under test.
std::string Reference(const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(1, EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr));
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string RandomBytes(size_t length, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(engine());
  return bytes;
}

// Hashes `messages` as one batch and returns the digests in order.
std::vector<std::string> HashAll(const std::vector<std::string>& messages) {
  std::vector<std::string> digests(messages.size(), std::string(kSha256DigestLength, '\0'));
  std::vector<Sha256Message> batch(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    batch[i].data = messages[i].data();
    batch[i].length = messages[i].size();
    batch[i].digest = reinterpret_cast<unsigned char*>(digests[i].data());
  }
  Sha256Batch(batch);
  return digests;
}

// Every engine, each test run once per engine; one this processor or this
// build lacks is skipped, and says so.
class Sha256BatchTest : public ForcedEngineTest {};

// Lengths around SHA-256's 64-byte block and its 55-byte padding limit,
// and around the tree's 4096-byte block, then a few long ones.
constexpr size_t kLengths[] = {0,    1,    3,    55,   56,   63,    64,     65,     127,
                               128,  1000, 4095, 4096, 4097, 8191, 65536, 100000, 1000000};

TEST_P(Sha256BatchTest, EveryLengthAloneAndAllTogether) {
  std::vector<std::string> messages;
  for (size_t length : kLengths) messages.push_back(RandomBytes(length, length));
  const std::vector<std::string> together = HashAll(messages);
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("length " + std::to_string(messages[i].size()));
    EXPECT_EQ(Reference(messages[i]), together[i]);
    EXPECT_EQ(Reference(messages[i]), HashAll({messages[i]})[0]);
  }
}

// Messages of different lengths in every order: each gets its own digest
// wherever it sits, however the lanes happen to be filled and flushed.
TEST_P(Sha256BatchTest, MixedLengthsInEveryOrder) {
  std::vector<std::string> messages;
  for (size_t length : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097},
                        size_t{128 * 32 - 1}}) {
    messages.push_back(RandomBytes(length, length + 7));
  }
  std::vector<size_t> order(messages.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  size_t permutations = 0;
  do {
    std::vector<std::string> batch;
    for (size_t i : order) batch.push_back(messages[i]);
    const std::vector<std::string> digests = HashAll(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      ASSERT_EQ(Reference(batch[i]), digests[i])
          << "message of " << batch[i].size() << " bytes at " << i << ", permutation "
          << permutations;
    }
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(720u, permutations);
}

// More messages than the manager has job slots, of random lengths, some
// of them the very same bytes, so completions overtake submissions.
TEST_P(Sha256BatchTest, LongBatchOfRandomLengths) {
  std::mt19937_64 engine(5);
  std::vector<std::string> messages;
  for (int i = 0; i < 700; ++i) {
    const size_t length = engine() % 3 == 0 ? 4096 : engine() % 9000;
    messages.push_back(i % 50 == 49 ? messages[i - 1] : RandomBytes(length, engine()));
  }
  const std::vector<std::string> digests = HashAll(messages);
  for (size_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(Reference(messages[i]), digests[i]) << "message " << i;
  }
}

// Only each digest's own 32 bytes are written.
TEST_P(Sha256BatchTest, WritesNothingBesideTheDigests) {
  constexpr unsigned char kGuard = 0xA5;
  const std::string a = RandomBytes(4096, 1);
  const std::string b = RandomBytes(10, 2);
  std::vector<unsigned char> out(3 * kSha256DigestLength, kGuard);
  const Sha256Message batch[] = {{a.data(), a.size(), out.data()},
                                 {b.data(), b.size(), out.data() + 2 * kSha256DigestLength}};
  Sha256Batch(batch);
  EXPECT_EQ(Reference(a), std::string(out.begin(), out.begin() + 32));
  EXPECT_EQ(Reference(b), std::string(out.begin() + 64, out.end()));
  for (size_t i = 32; i < 64; ++i) EXPECT_EQ(kGuard, out[i]) << "byte " << i;
  Sha256Batch({});  // An empty batch is no work.
}

// Threads hash at once, each on its own manager.
TEST_P(Sha256BatchTest, ThreadsAtOnce) {
  std::vector<std::string> messages;
  for (int i = 0; i < 64; ++i) messages.push_back(RandomBytes(4096 - i, i));
  std::vector<std::string> expected;
  for (const std::string& m : messages) expected.push_back(Reference(m));
  std::vector<int> good(6, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < good.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        if (HashAll(messages) != expected) return;
      }
      good[t] = 1;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::vector<int>(good.size(), 1), good);
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256BatchTest,
                         testing::Values(Sha256Engine::kOpenSsl, Sha256Engine::kMultiBufferSse,
                                         Sha256Engine::kMultiBufferAvx,
                                         Sha256Engine::kMultiBufferAvx2,
                                         Sha256Engine::kMultiBufferAvx512,
                                         Sha256Engine::kMultiBufferAutomatic),
                         EngineParamName);

// A build with the multi-buffer library, on a processor that its SSE code
// runs on, does not quietly hash with the one-at-a-time engine.
TEST(Sha256EngineTest, NamesTheEngineThatRuns) {
  const std::string chosen = Sha256EngineName();
  EXPECT_FALSE(chosen.empty());
  if (Sha256EngineAvailableForTesting(Sha256Engine::kMultiBufferSse)) {
    EXPECT_EQ(0u, chosen.rfind("multi-buffer", 0)) << chosen;
  } else {
    EXPECT_EQ("OpenSSL", chosen);
  }
  ASSERT_TRUE(ForceSha256EngineForTesting(Sha256Engine::kOpenSsl));
  EXPECT_STREQ("OpenSSL", Sha256EngineName());
  UnforceSha256EngineForTesting();
  EXPECT_EQ(chosen, Sha256EngineName());
}

#if PAYLOAD_MULTI_BUFFER
// Built with the library, an x86-64 processor always has its SSE engine.
TEST(Sha256EngineTest, MultiBufferRunsWhereBuiltIn) {
  EXPECT_TRUE(Sha256EngineAvailableForTesting(Sha256Engine::kMultiBufferSse));
}
#endif

}  // namespace
}  // namespace crypto
