// The fixture of tests run once for each SHA-256 engine: the engine of the
// test's parameter is forced for its run, and one that this build or this
// processor lacks is skipped, saying so. Tests only.
#ifndef CRYPTO_SHA256_ENGINE_FOR_TESTING_H_
#define CRYPTO_SHA256_ENGINE_FOR_TESTING_H_

#include <gtest/gtest.h>

#include <string>

#include "crypto/sha256_batch.h"

namespace crypto {

inline const char* EngineTestName(Sha256Engine engine) {
  switch (engine) {
    case Sha256Engine::kOpenSsl: return "OpenSSL";
    case Sha256Engine::kMultiBufferSse: return "SSE";
    case Sha256Engine::kMultiBufferAvx: return "AVX";
    case Sha256Engine::kMultiBufferAvx2: return "AVX2";
    case Sha256Engine::kMultiBufferAvx512: return "AVX512";
    case Sha256Engine::kMultiBufferAutomatic: return "Automatic";
  }
  return "?";
}

// For INSTANTIATE_TEST_SUITE_P: each instance named for its engine.
inline std::string EngineParamName(const testing::TestParamInfo<Sha256Engine>& info) {
  return EngineTestName(info.param);
}

// The engines the choice of one may give a tree's hashing, on some
// processor (testing::ValuesIn).
inline constexpr Sha256Engine kTreeHashEngines[] = {
    Sha256Engine::kOpenSsl, Sha256Engine::kMultiBufferSse, Sha256Engine::kMultiBufferAvx2,
    Sha256Engine::kMultiBufferAvx512};

class ForcedEngineTest : public testing::TestWithParam<Sha256Engine> {
 protected:
  void SetUp() override {
    if (!ForceSha256EngineForTesting(GetParam())) {
      GTEST_SKIP() << EngineTestName(GetParam()) << " is not built in or cannot run here";
    }
  }
  void TearDown() override { UnforceSha256EngineForTesting(); }
};

}  // namespace crypto

#endif  // CRYPTO_SHA256_ENGINE_FOR_TESTING_H_
