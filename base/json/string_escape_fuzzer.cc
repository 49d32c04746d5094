// Fuzzes EscapeJsonText against what its output promises: well-formed
// UTF-8 between two quotation marks, no raw control character, "<", U+2028
// or U+2029, and a JSON string that reads back as the input with every
// maximal subpart of an ill-formed sequence, every surrogate and every
// noncharacter replaced by U+FFFD. The reader and the reference
// replacement below are written from the definitions, independently of the
// code under test. Any violation traps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/string_escape.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

void PutUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The payload bits of a lead byte, by the sequence length.
constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};

// The sequence length announced by a lead byte's high bits, 0 for a byte
// that cannot lead one.
int AnnouncedLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Whether some well-formed sequence of `length` bytes begins with the
// `prefix_length` bytes at `bytes` (lead plus continuation bytes): the
// code points reachable by completing it must meet the scalar values that
// need exactly `length` bytes.
bool IsWellFormedPrefix(const uint8_t* bytes, int prefix_length, int length) {
  uint32_t value = bytes[0] & kLeadMask[length];
  for (int i = 1; i < prefix_length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return false;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  const int missing_bits = 6 * (length - prefix_length);
  const uint32_t low = value << missing_bits;
  const uint32_t high = low | ((1u << missing_bits) - 1);
  const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  const uint32_t kMax[] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
  const uint32_t from = low > kMin[length] ? low : kMin[length];
  const uint32_t to = high < kMax[length] ? high : kMax[length];
  if (from > to) return false;
  // Only the surrogates are missing inside that range.
  return !(from >= 0xD800 && to <= 0xDFFF);
}

bool IsNoncharacter(uint32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// The input as the JSON string must read back; `*replaced` tells whether
// any U+FFFD was substituted.
std::string ReferenceText(const uint8_t* data, size_t size, bool* replaced) {
  std::string out;
  *replaced = false;
  size_t at = 0;
  while (at < size) {
    const int length = AnnouncedLength(data[at]);
    int prefix = 0;
    if (length > 0) {
      prefix = 1;
      while (prefix < length && at + prefix < size &&
             IsWellFormedPrefix(data + at, prefix + 1, length)) {
        ++prefix;
      }
      if (!IsWellFormedPrefix(data + at, 1, length)) prefix = 0;
    }
    if (prefix == length && length > 0) {
      uint32_t c = data[at] & kLeadMask[length];
      for (int i = 1; i < length; ++i) c = (c << 6) | (data[at + i] & 0x3F);
      if (IsNoncharacter(c)) {
        *replaced = true;
        c = 0xFFFD;
      }
      PutUtf8(c, &out);
      at += length;
    } else {
      *replaced = true;
      PutUtf8(0xFFFD, &out);
      at += prefix > 0 ? prefix : 1;
    }
  }
  return out;
}

// A strict validator of UTF-8 by the bit patterns, rejecting overlong
// forms, surrogates and values beyond U+10FFFF. Stores the code points.
bool DecodeUtf8(std::string_view text, std::u32string* code_points) {
  size_t at = 0;
  while (at < text.size()) {
    const uint8_t lead = static_cast<uint8_t>(text[at]);
    const int length = AnnouncedLength(lead);
    if (length == 0 || at + length > text.size()) return false;
    uint32_t c = lead & kLeadMask[length];
    for (int i = 1; i < length; ++i) {
      const uint8_t next = static_cast<uint8_t>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    code_points->push_back(c);
    at += length;
  }
  return true;
}

int HexDigit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// Reads one JSON string that spans all of `code_points`, quotes included,
// by the grammar of RFC 8259. Our writer never uses surrogate escapes, so
// one is a violation here too.
bool ReadJsonString(const std::u32string& code_points, std::string* out) {
  if (code_points.size() < 2 || code_points.front() != '"' || code_points.back() != '"') {
    return false;
  }
  const size_t end = code_points.size() - 1;
  for (size_t at = 1; at < end; ++at) {
    const char32_t c = code_points[at];
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      PutUtf8(c, out);
      continue;
    }
    if (++at >= end) return false;
    switch (code_points[at]) {
      case '"':
        out->push_back('"');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '/':
        out->push_back('/');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        if (at + 4 >= end) return false;
        uint32_t value = 0;
        for (int i = 1; i <= 4; ++i) {
          const int digit = HexDigit(code_points[at + i]);
          if (digit < 0) return false;
          value = value * 16 + static_cast<uint32_t>(digit);
        }
        if (value >= 0xD800 && value <= 0xDFFF) return false;
        PutUtf8(value, out);
        at += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string escaped = "kept";
  const bool clean = base::EscapeJsonText(input, true, &escaped);
  Require(escaped.compare(0, 4, "kept") == 0);  // appended, not replaced
  escaped.erase(0, 4);

  std::u32string code_points;
  Require(DecodeUtf8(escaped, &code_points));
  for (char32_t c : code_points) {
    Require(c >= 0x20 && c != '<' && c != 0x2028 && c != 0x2029);
  }
  std::string read_back;
  Require(ReadJsonString(code_points, &read_back));

  bool replaced = false;
  const std::string expected = ReferenceText(data, size, &replaced);
  Require(read_back == expected);
  Require(clean == !replaced);
  Require(base::ReplaceIllFormedText(input) == expected);
  std::string stale = "stale";
  Require(base::ReadsBackUnchanged(input, &stale) == !replaced);
  Require(stale == expected);
  Require(base::ReadsBackUnchanged(input, nullptr) == !replaced);
  return 0;
}
