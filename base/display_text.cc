#include "base/display_text.h"

#include <cstdint>

namespace base {
namespace {

bool IsControlByte(uint8_t byte) { return byte < 0x20 || byte == 0x7F; }

void AppendHexEscape(uint8_t byte, std::string* out) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  out->append("\\x");
  *out += kHexDigits[byte >> 4];
  *out += kHexDigits[byte & 15];
}

// The length of the well-formed UTF-8 sequence of two to four bytes that
// `text` starts with, its code point in `code_point`; 0 when it starts with
// none (a lone continuation byte, a truncated sequence, an overlong form, a
// surrogate or a value above U+10FFFF), `code_point` then unspecified.
// The ranges of the second byte are those of the table of well-formed
// sequences in the Unicode standard.
size_t DecodeUtf8(std::string_view text, char32_t* code_point) {
  const uint8_t lead = static_cast<uint8_t>(text[0]);
  size_t length = 0;
  uint8_t second_low = 0x80;
  uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  char32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const uint8_t next = static_cast<uint8_t>(text[i]);
    const uint8_t low = i == 1 ? second_low : 0x80;
    const uint8_t high = i == 1 ? second_high : 0xBF;
    if (next < low || next > high) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  *code_point = value;
  return length;
}

// Whether a code point of U+0080 and above is shown as it is.
bool ShownAsIs(char32_t c) {
  if (c <= 0x9F) return false;                   // C1 controls
  if (c == 0x061C) return false;                 // Arabic letter mark
  if (c == 0x200E || c == 0x200F) return false;  // left-to-right and right-to-left marks
  if (c == 0x2028 || c == 0x2029) return false;  // line and paragraph separators
  if (c >= 0x202A && c <= 0x202E) return false;  // embeddings and overrides
  if (c >= 0x2066 && c <= 0x2069) return false;  // isolates
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;  // noncharacters
  if ((c & 0xFFFE) == 0xFFFE) return false;      // U+FFFE, U+FFFF of each plane
  return true;
}

}  // namespace

std::string PathWithBytesShown(std::string_view path) {
  std::string shown;
  shown.reserve(path.size());
  size_t at = 0;
  while (at < path.size()) {
    const uint8_t byte = static_cast<uint8_t>(path[at]);
    if (byte < 0x80) {
      if (IsControlByte(byte)) {
        AppendHexEscape(byte, &shown);
      } else {
        shown += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    char32_t code_point = 0;
    const size_t length = DecodeUtf8(path.substr(at), &code_point);
    if (length == 0) {
      // Not the start of a well-formed sequence: this byte alone is shown,
      // and the next one is looked at afresh.
      AppendHexEscape(byte, &shown);
      ++at;
      continue;
    }
    if (ShownAsIs(code_point)) {
      shown.append(path.substr(at, length));
    } else {
      for (size_t i = 0; i < length; ++i) {
        AppendHexEscape(static_cast<uint8_t>(path[at + i]), &shown);
      }
    }
    at += length;
  }
  return shown;
}

}  // namespace base
