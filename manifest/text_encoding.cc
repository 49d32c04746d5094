#include "manifest/text_encoding.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace payload {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ReplaceAll for any test of which bytes are replaced.
template <typename Matches>
bool ReplaceMatching(const std::string& input, Matches matches, std::string_view replacement,
                     std::string* output) {
  if (replacement.size() <= 1) {
    // The text shrinks or keeps its length: done in place, never growing.
    if (output != &input) *output = input;
    if (replacement.empty()) {
      auto kept_end = std::remove_if(output->begin(), output->end(), matches);
      bool replaced = kept_end != output->end();
      output->erase(kept_end, output->end());
      return replaced;
    }
    bool replaced = false;
    for (char& c : *output) {
      if (matches(c)) {
        c = replacement[0];
        replaced = true;
      }
    }
    return replaced;
  }
  // The text grows: build the result apart, since *output may be `input`.
  std::string result;
  result.reserve(input.size());
  bool replaced = false;
  for (char c : input) {
    if (matches(c)) {
      result.append(replacement);
      replaced = true;
    } else {
      result += c;
    }
  }
  *output = std::move(result);
  return replaced;
}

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

bool ReplaceAll(const std::string& input, std::string_view characters, std::string_view replacement,
                std::string* output) {
  // One comparison, or one table lookup, per byte instead of a search of
  // `characters` for each.
  if (characters.size() == 1) {
    const char only = characters[0];
    return ReplaceMatching(
        input, [only](char c) { return c == only; }, replacement, output);
  }
  bool in_set[256] = {};
  for (char c : characters) in_set[static_cast<uint8_t>(c)] = true;
  return ReplaceMatching(
      input, [&in_set](char c) { return in_set[static_cast<uint8_t>(c)]; }, replacement, output);
}

}  // namespace payload
