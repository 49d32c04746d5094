#include "crypto/secure_hash.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace crypto {
namespace {

std::string Hex(const void* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }

// The reference digest, computed by the library's one-shot call rather
// than through the code under test.
std::string OneShotSha256(const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(1, EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr));
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Finish(SecureHash* hash) {
  std::string digest(32, '\0');
  hash->FinishInto(digest.data(), digest.size());
  return digest;
}

// The SHA-256 examples of FIPS 180: `text` repeated `repeat` times.
struct VectorCase {
  const char* text;
  size_t repeat;
  const char* digest;
};
constexpr VectorCase kVectorCases[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Feeding the same message in pieces of these sizes must not change the
// digest: 1 byte, sizes that straddle the 64-byte compression block, and
// more than the whole message at once.
constexpr size_t kChunkSizes[] = {1, 3, 55, 63, 64, 65, 1000, 1u << 20};

TEST(SecureHashTest, StandardVectorsInAnyChunking) {
  for (const VectorCase& c : kVectorCases) {
    std::string message;
    for (size_t i = 0; i < c.repeat; ++i) message += c.text;
    for (size_t chunk : kChunkSizes) {
      SCOPED_TRACE(std::string(c.text).substr(0, 8) + " x" + std::to_string(c.repeat) +
                   " in chunks of " + std::to_string(chunk));
      std::unique_ptr<SecureHash> hash = SecureHash::Create(SecureHash::kSha256);
      ASSERT_NE(hash, nullptr);
      for (size_t at = 0; at < message.size(); at += chunk) {
        hash->AddBytes(message.data() + at, std::min(chunk, message.size() - at));
      }
      EXPECT_EQ(c.digest, Hex(Finish(hash.get())));
    }
  }
}

TEST(SecureHashTest, EmptyAddIsNoOp) {
  std::unique_ptr<SecureHash> hash = SecureHash::Create(SecureHash::kSha256);
  hash->AddBytes(nullptr, 0);
  hash->AddBytes("ab", 2);
  hash->AddBytes("zzz", 0);
  hash->AddBytes("c", 1);
  EXPECT_EQ(OneShotSha256("abc"), Finish(hash.get()));
}

// FinishInto writes exactly min(length, 32) bytes: a short buffer gets
// the digest's prefix, a long one the digest and its tail untouched.
TEST(SecureHashTest, FinishIntoShortAndLongBuffers) {
  constexpr unsigned char kSentinel = 0xA5;
  const std::string expected = OneShotSha256("abc");
  for (size_t length :
       {size_t{0}, size_t{1}, size_t{16}, size_t{31}, size_t{32}, size_t{33}, size_t{40}}) {
    SCOPED_TRACE("buffer of " + std::to_string(length));
    // One guard byte past the buffer shows a write beyond `length`.
    std::vector<unsigned char> buffer(length + 1, kSentinel);
    std::unique_ptr<SecureHash> hash = SecureHash::Create(SecureHash::kSha256);
    hash->AddBytes("abc", 3);
    hash->FinishInto(buffer.data(), length);
    const size_t written = std::min<size_t>(length, 32);
    EXPECT_EQ(Hex(expected.data(), written), Hex(buffer.data(), written));
    for (size_t i = written; i < buffer.size(); ++i) {
      EXPECT_EQ(kSentinel, buffer[i]) << "byte " << i << " was overwritten";
    }
  }
}

TEST(SecureHashTest, DigestLength) {
  EXPECT_EQ(32u, SecureHash::Create(SecureHash::kSha256)->DigestLength());
}

TEST(SecureHashTest, DuplicateIsIndependent) {
  std::unique_ptr<SecureHash> original = SecureHash::Create(SecureHash::kSha256);
  // More than one compression block before the copy, so the copy carries
  // both chained state and buffered bytes.
  const std::string prefix(100, 'p');
  original->AddBytes(prefix.data(), prefix.size());
  std::unique_ptr<SecureHash> copy = original->Duplicate();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(32u, copy->DigestLength());

  copy->AddBytes("copy", 4);
  original->AddBytes("original", 8);
  EXPECT_EQ(Hex(OneShotSha256(prefix + "copy")), Hex(Finish(copy.get())));
  copy.reset();  // Destroying the copy must not disturb the original.
  original->AddBytes("!", 1);
  EXPECT_EQ(Hex(OneShotSha256(prefix + "original!")), Hex(Finish(original.get())));
}

// A finished object starts over in its initial state, which the tree
// hasher relies on to avoid one allocation per block.
TEST(SecureHashTest, FinishedObjectStartsOver) {
  std::unique_ptr<SecureHash> hash = SecureHash::Create(SecureHash::kSha256);
  const std::string first(5000, 'x');
  hash->AddBytes(first.data(), first.size());
  EXPECT_EQ(Hex(OneShotSha256(first)), Hex(Finish(hash.get())));
  unsigned char prefix[16];
  hash->AddBytes("abc", 3);
  hash->FinishInto(prefix, sizeof(prefix));  // A short finish resets too.
  EXPECT_EQ(Hex(OneShotSha256("abc").data(), 16), Hex(prefix, 16));
  EXPECT_EQ(Hex(OneShotSha256("")), Hex(Finish(hash.get())));
}

}  // namespace
}  // namespace crypto
