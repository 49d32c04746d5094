#include "manifest/root_text.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "manifest/text_encoding.h"

namespace payload {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

std::string Unhex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Roots and their texts, each way.
struct KnownCase {
  const char* root;  // in hexadecimal
  std::string text;
};

TEST(RootTextTest, KnownRootsAndTheirTexts) {
  const KnownCase kCases[] = {
      // SHA-256("abc"), whose standard base64 is
      // "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=".
      {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"},
      // SHA-256 of no bytes.
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
      {"0000000000000000000000000000000000000000000000000000000000000000", std::string(43, 'A')},
      {"0000000000000000000000000000000000000000000000000000000000000001",
       std::string(42, 'A') + "E"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       std::string(42, '_') + "8"},
      // 0xFB 0xEF 0xBE is "++++" in the standard alphabet.
      {"fbefbefbefbefbefbefbefbefbefbefbefbefbefbefbefbefbefbefbefbefbef",
       std::string(42, '-') + "8"},
  };
  for (const KnownCase& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string root = Unhex(c.root);
    ASSERT_EQ(root.size(), kDigestLength);
    EXPECT_EQ(EncodeRootText(root), c.text);
    TreeRoot decoded;
    ASSERT_TRUE(DecodeRootText(c.text, &decoded));
    EXPECT_EQ(Hex(std::string_view(decoded.data(), decoded.size())), c.root);
  }
}

// Every root has one text of 43 characters of the URL-safe alphabet, and
// that text decodes to it.
// The text is the format's two stages, standard base64 and then the three
// replacements, for roots of every byte and for other lengths too.
TEST(RootTextTest, IsBase64WithTheUrlSafeReplacements) {
  std::mt19937 random(7);
  for (size_t length : {0u, 1u, 2u, 3u, 31u, 32u, 33u}) {
    for (int round = 0; round < 200; ++round) {
      std::string bytes(length, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      std::string staged;
      EncodeBase64(bytes, &staged);
      ReplaceAll(staged, "=", "", &staged);
      ReplaceAll(staged, "/", "_", &staged);
      ReplaceAll(staged, "+", "-", &staged);
      ASSERT_EQ(EncodeRootText(bytes), staged) << length;
    }
  }
}

TEST(RootTextTest, EncodingAndDecodingAreInverse) {
  std::mt19937 generator(20251221);
  for (int i = 0; i < 2000; ++i) {
    std::string root(kDigestLength, '\0');
    for (char& c : root) c = static_cast<char>(generator());
    const std::string text = EncodeRootText(root);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.size(), kRootTextLength);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    TreeRoot decoded;
    ASSERT_TRUE(DecodeRootText(text, &decoded));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), root);
  }
}

TEST(RootTextTest, RefusesTextsThatStandForNoRoot) {
  const std::string good = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"one character short", good.substr(0, 42)},
      {"one character more", good + "A"},
      {"padded", good + "="},
      {"the standard alphabet's +", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"},
      {"the standard alphabet's /", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0"},
      {"standard base64 as it is", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {"a NUL byte", std::string("ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa\0", 43)},
      {"a space", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa "},
      {"a byte above ASCII", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAF\xC3\xA0"},
      // The last character would carry bits beyond the 256 of a root.
      {"low bits set", std::string(42, 'A') + "B"},
      {"every bit set", std::string(42, '_') + "_"},
      // The text of 31 or 33 bytes, which no root has.
      {"31 bytes", EncodeRootText(std::string(31, 'x'))},
      {"33 bytes", EncodeRootText(std::string(33, 'x'))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TreeRoot root;
    EXPECT_FALSE(DecodeRootText(c.text, &root));
    EXPECT_FALSE(IsRootText(c.text));
  }
  EXPECT_TRUE(IsRootText(good));
}

// Each byte value in each place: taken exactly when it is of the
// alphabet, and in the last place only when its two low bits are clear.
TEST(RootTextTest, EveryByteInEveryPlace) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string good(kRootTextLength, 'A');
  for (size_t place = 0; place < kRootTextLength; ++place) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = good;
      text[place] = static_cast<char>(byte);
      const size_t value = alphabet.find(static_cast<char>(byte));
      const bool expected =
          value != std::string::npos && (place + 1 < kRootTextLength || value % 4 == 0);
      TreeRoot root;
      if (DecodeRootText(text, &root) != expected || IsRootText(text) != expected) {
        ADD_FAILURE() << "byte " << byte << " at " << place;
        return;
      }
    }
  }
}

}  // namespace
}  // namespace payload
