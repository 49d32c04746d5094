// Cost of the tree hash against plain SHA-256 over the same 64 MiB held in
// memory, and of the two ways the library offers to drive a SHA-256
// context once per 4096-byte block. Then the tree hash of 1 GiB on one
// core under each SHA-256 engine this machine has (the cryptographic
// library one message at a time, the multi-buffer library's codes), as
// GB/s of medians and as ratios to the first. Figures are printed at the end as
// ratios to the one-shot digest measured in the same run, the least noisy
// of each benchmark's repetitions; absolute times depend on the machine.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/fastest_run.h"
#include "crypto/secure_hash.h"
#include "crypto/sha256_batch.h"
#include "hashing/tree_hash.h"
#include "hashing/tree_hasher.h"

namespace {

constexpr size_t kDataSize = size_t{64} << 20;
constexpr size_t kChunkSize = size_t{64} << 10;

const std::string& Data() {
  static const std::string* const data = [] {
    auto* bytes = new std::string(kDataSize, '\0');
    std::mt19937_64 engine(64);
    for (size_t i = 0; i < bytes->size(); i += 8) {
      const uint64_t word = engine();
      std::memcpy(bytes->data() + i, &word, 8);
    }
    return bytes;
  }();
  return *data;
}

void Account(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

// The reference: one SHA-256 over all the bytes.
void BM_OneShot(benchmark::State& state) {
  const std::string& data = Data();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  Account(state);
}

void BM_HashBlocksAndReduce(benchmark::State& state) {
  const std::string& data = Data();
  for (auto _ : state) {
    std::vector<std::string> leaves;
    payload::HashBlocks(data, payload::kBlockSize, &leaves);
    std::string root = payload::ReduceTreeHash(leaves, payload::kTreeFanOut);
    benchmark::DoNotOptimize(root);
  }
  Account(state);
}

void BM_TreeHasher(benchmark::State& state) {
  const std::string& data = Data();
  payload::TreeHasher hasher;
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += kChunkSize) {
      hasher.Update(data.data() + at, kChunkSize);
    }
    std::string root = hasher.Finish();
    benchmark::DoNotOptimize(root);
  }
  Account(state);
}

// One new hash object per block, as HashBlocks does: the plain SHA-256
// context behind SecureHash.
void BM_BlocksSecureHash(benchmark::State& state) {
  const std::string& data = Data();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += payload::kBlockSize) {
      std::unique_ptr<crypto::SecureHash> hash =
          crypto::SecureHash::Create(crypto::SecureHash::kSha256);
      hash->AddBytes(data.data() + at, payload::kBlockSize);
      hash->FinishInto(digest, sizeof(digest));
    }
    benchmark::DoNotOptimize(digest);
  }
  Account(state);
}

// The same with an EVP digest context per block, as a SecureHash built on
// EVP would have to do.
void BM_BlocksEvpContext(benchmark::State& state) {
  const std::string& data = Data();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += payload::kBlockSize) {
      EVP_MD_CTX* context = EVP_MD_CTX_new();
      EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
      EVP_DigestUpdate(context, data.data() + at, payload::kBlockSize);
      EVP_DigestFinal_ex(context, digest, nullptr);
      EVP_MD_CTX_free(context);
    }
    benchmark::DoNotOptimize(digest);
  }
  Account(state);
}

// EVP at its best: one context, reset per block, the digest fetched once.
void BM_BlocksEvpReused(benchmark::State& state) {
  const std::string& data = Data();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += payload::kBlockSize) {
      EVP_DigestInit_ex2(context, sha256, nullptr);
      EVP_DigestUpdate(context, data.data() + at, payload::kBlockSize);
      EVP_DigestFinal_ex(context, digest, nullptr);
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(sha256);
  Account(state);
}

// The tree hash of 1 GiB, streamed from memory in the 64 KiB runs a read
// hands on, under one engine.
constexpr size_t kLargeSize = size_t{1} << 30;

const std::string& LargeData() {
  static const std::string* const data = [] {
    auto* bytes = new std::string(kLargeSize, '\0');
    const std::string& small = Data();
    for (size_t at = 0; at < kLargeSize; at += small.size()) {
      std::memcpy(bytes->data() + at, small.data(), small.size());
      (*bytes)[at] = static_cast<char>(at >> 26);  // No two 64 MiB alike.
    }
    return bytes;
  }();
  return *data;
}

void TreeHashLarge(benchmark::State& state, crypto::Sha256Engine engine) {
  if (!crypto::ForceSha256EngineForTesting(engine)) {
    state.SkipWithError("engine not available here");
    return;
  }
  const std::string& data = LargeData();
  payload::TreeHasher hasher;
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += kChunkSize) {
      hasher.Update(data.data() + at, kChunkSize);
    }
    std::string root = hasher.Finish();
    benchmark::DoNotOptimize(root);
  }
  crypto::UnforceSha256EngineForTesting();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void BM_TreeHash1GiB_OpenSsl(benchmark::State& state) {
  TreeHashLarge(state, crypto::Sha256Engine::kOpenSsl);
}
void BM_TreeHash1GiB_MultiBufferSse(benchmark::State& state) {
  TreeHashLarge(state, crypto::Sha256Engine::kMultiBufferSse);
}
void BM_TreeHash1GiB_MultiBufferAvx2(benchmark::State& state) {
  TreeHashLarge(state, crypto::Sha256Engine::kMultiBufferAvx2);
}
void BM_TreeHash1GiB_MultiBufferAvx512(benchmark::State& state) {
  TreeHashLarge(state, crypto::Sha256Engine::kMultiBufferAvx512);
}
// Whatever this processor is given when nothing is forced.
void BM_TreeHash1GiB_Chosen(benchmark::State& state) {
  const std::string& data = LargeData();
  payload::TreeHasher hasher;
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += kChunkSize) {
      hasher.Update(data.data() + at, kChunkSize);
    }
    std::string root = hasher.Finish();
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

BENCHMARK(BM_OneShot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashBlocksAndReduce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeHasher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlocksSecureHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlocksEvpContext)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlocksEvpReused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeHash1GiB_OpenSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeHash1GiB_MultiBufferSse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeHash1GiB_MultiBufferAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeHash1GiB_MultiBufferAvx512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeHash1GiB_Chosen)->Unit(benchmark::kMillisecond);

void PrintRatio(const bench::FastestRunReporter& fastest, const char* label, const char* name,
                const char* reference) {
  const double time = fastest.seconds(name);
  const double reference_time = fastest.seconds(reference);
  if (time == 0 || reference_time == 0) return;
  std::printf("%-34s = %.3f\n", label, time / reference_time);
}

}  // namespace

int main(int argc, char** argv) {
  bench::FastestRunReporter fastest;
  if (!bench::RunInterleaved(argc, argv, &fastest)) return 1;
  std::printf("\nFastest repetition, as a ratio:\n");
  PrintRatio(fastest, "HashBlocks+ReduceTreeHash/one-shot", "BM_HashBlocksAndReduce", "BM_OneShot");
  PrintRatio(fastest, "TreeHasher/one-shot", "BM_TreeHasher", "BM_OneShot");
  PrintRatio(fastest, "blocks via SecureHash/one-shot", "BM_BlocksSecureHash", "BM_OneShot");
  PrintRatio(fastest, "blocks via EVP context/one-shot", "BM_BlocksEvpContext", "BM_OneShot");
  PrintRatio(fastest, "blocks via reused EVP/one-shot", "BM_BlocksEvpReused", "BM_OneShot");
  PrintRatio(fastest, "EVP context/SecureHash", "BM_BlocksEvpContext", "BM_BlocksSecureHash");
  std::printf("\nTree hash of 1 GiB on one core, median repetition (chosen here: %s):\n",
              crypto::Sha256EngineName());
  const char* const kEngines[][2] = {{"OpenSSL", "BM_TreeHash1GiB_OpenSsl"},
                                     {"multi-buffer SSE", "BM_TreeHash1GiB_MultiBufferSse"},
                                     {"multi-buffer AVX2", "BM_TreeHash1GiB_MultiBufferAvx2"},
                                     {"multi-buffer AVX-512", "BM_TreeHash1GiB_MultiBufferAvx512"},
                                     {"chosen", "BM_TreeHash1GiB_Chosen"}};
  const double reference = fastest.median_seconds("BM_TreeHash1GiB_OpenSsl");
  for (const auto& [label, name] : kEngines) {
    const double seconds = fastest.median_seconds(name);
    if (seconds == 0 || reference == 0) continue;
    std::printf("%-22s %6.2f GB/s  %.3fx the time of OpenSSL\n", label, kLargeSize / seconds / 1e9,
                seconds / reference);
  }
  return 0;
}
