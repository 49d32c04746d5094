#include "tools/payload/text_encoding.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace payload {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void EncodeBase64(std::string_view input, std::string* output) {
  std::string text;
  text.reserve((input.size() + 2) / 3 * 4);
  size_t i = 0;
  // Whole groups of three bytes become four characters each.
  for (; i + 3 <= input.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(input[i])) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(input[i + 1])) << 8 |
                     static_cast<uint8_t>(input[i + 2]);
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += kBase64Alphabet[(group >> 6) & 63];
    text += kBase64Alphabet[group & 63];
  }
  // One or two bytes left: two or three characters, padded to four.
  size_t rest = input.size() - i;
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(input[i])) << 16;
    if (rest == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(input[i + 1])) << 8;
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  *output = std::move(text);
}

bool ReplaceAll(const std::string& input, std::string_view characters,
                std::string_view replacement, std::string* output) {
  // One comparison, or one table lookup, per byte instead of a search of
  // `characters` for each.
  bool in_set[256];
  if (characters.size() > 1) {
    std::fill(std::begin(in_set), std::end(in_set), false);
    for (char c : characters) in_set[static_cast<uint8_t>(c)] = true;
  }
  auto replaced_here = [&in_set, characters](char c) {
    if (characters.size() == 1) return c == characters[0];
    return characters.size() > 1 && in_set[static_cast<uint8_t>(c)];
  };

  if (replacement.size() == 1) {
    if (output != &input) *output = input;
    bool replaced = false;
    for (char& c : *output) {
      if (replaced_here(c)) {
        c = replacement[0];
        replaced = true;
      }
    }
    return replaced;
  }
  // Lengths change: build the result apart, since *output may be `input`.
  std::string result;
  result.reserve(input.size());
  bool replaced = false;
  for (char c : input) {
    if (replaced_here(c)) {
      result.append(replacement);
      replaced = true;
    } else {
      result += c;
    }
  }
  *output = std::move(result);
  return replaced;
}

}  // namespace payload
