// Encoding writes the URL-safe alphabet straight, in one pass, for the
// text the format defines through the general base64 and replacement
// helpers (a test holds the two to the same text); decoding, which runs
// for every record of a manifest handed back, reads a table of the
// alphabet's values and checks every character and the unused low bits in
// one pass.
#include "manifest/root_text.h"

#include <cstdint>

namespace payload {
namespace {

// The value of each character of the URL-safe base64 alphabet, -1 for
// every other byte.
struct Base64Values {
  int8_t of[256] = {};
  constexpr Base64Values() {
    for (int8_t& value : of) value = -1;
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int8_t i = 0; i < 64; ++i) of[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
};
constexpr Base64Values kBase64;

}  // namespace

std::string EncodeRootText(std::string_view root) {
  // What standard base64 with its padding dropped and "+" and "/" replaced
  // by "-" and "_" gives (EncodeBase64, then ReplaceAll three times), in
  // one pass: it runs for every file of a tree.
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto* in = reinterpret_cast<const unsigned char*>(root.data());
  const size_t size = root.size();
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t bits = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    text += kAlphabet[bits >> 18];
    text += kAlphabet[(bits >> 12) & 0x3F];
    text += kAlphabet[(bits >> 6) & 0x3F];
    text += kAlphabet[bits & 0x3F];
  }
  if (i < size) {
    const bool two = i + 1 < size;
    const uint32_t bits = uint32_t{in[i]} << 16 | (two ? uint32_t{in[i + 1]} << 8 : 0);
    text += kAlphabet[bits >> 18];
    text += kAlphabet[(bits >> 12) & 0x3F];
    if (two) text += kAlphabet[(bits >> 6) & 0x3F];
  }
  return text;
}

bool DecodeRootText(std::string_view text, TreeRoot* root) {
  static_assert(sizeof(TreeRoot) == 32, "43 characters of 6 bits hold 32 bytes");
  if (text.size() != kRootTextLength) return false;
  // 43 characters of 6 bits: ten groups of four give 30 bytes, the last
  // three give 2 bytes and 2 bits that must be zero.
  int invalid = 0;
  uint32_t value[kRootTextLength];
  for (size_t i = 0; i < kRootTextLength; ++i) {
    const int8_t v = kBase64.of[static_cast<unsigned char>(text[i])];
    invalid |= v;  // negative once any byte is outside the alphabet
    value[i] = static_cast<uint32_t>(v) & 0x3F;
  }
  if (invalid < 0 || (value[kRootTextLength - 1] & 0x3) != 0) return false;
  size_t out = 0;
  for (size_t i = 0; i + 4 <= kRootTextLength; i += 4) {
    const uint32_t bits = value[i] << 18 | value[i + 1] << 12 | value[i + 2] << 6 | value[i + 3];
    (*root)[out++] = static_cast<char>(bits >> 16);
    (*root)[out++] = static_cast<char>(bits >> 8);
    (*root)[out++] = static_cast<char>(bits);
  }
  const uint32_t tail = value[40] << 12 | value[41] << 6 | value[42];
  (*root)[out++] = static_cast<char>(tail >> 10);
  (*root)[out++] = static_cast<char>(tail >> 2);
  return true;
}

bool IsRootText(std::string_view text) {
  if (text.size() != kRootTextLength) return false;
  int invalid = 0;
  for (const char c : text) invalid |= kBase64.of[static_cast<unsigned char>(c)];
  return invalid >= 0 && (kBase64.of[static_cast<unsigned char>(text.back())] & 0x3) == 0;
}

}  // namespace payload
