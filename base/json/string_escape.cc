// The decoder follows the Unicode Standard's table of well-formed UTF-8
// byte sequences: the lead byte fixes the sequence length and the range
// allowed for the second byte (which is where overlong forms, surrogates
// and values beyond U+10FFFF are shut out); every later byte is 80..BF. A
// sequence that breaks off yields one marker for the bytes that did fit, and
// the byte that broke it starts the next sequence. That is the "maximal
// subpart" substitution the standard recommends.
//
// Escaping walks the text with a fast path: a run of plain ASCII bytes,
// which decode to themselves and need no escape, is appended in one go,
// found eight bytes at a time with word-wide byte tests.
// Everything else goes through NextCodePoint one sequence at a time.
#include "base/json/string_escape.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "logging/checks.h"

namespace base {

namespace {

// A table indexed by byte, filled at compile time.
template <typename T>
constexpr std::array<T, 256> MakeByteTable(T (*classify)(int byte)) {
  std::array<T, 256> table{};
  for (int byte = 0; byte < 256; ++byte) table[byte] = classify(byte);
  return table;
}

// Per lead byte: the sequence length (0 for a byte that cannot lead) and
// the range of the second byte.
struct LeadByte {
  uint8_t length;
  uint8_t second_low;
  uint8_t second_high;
};

constexpr LeadByte ClassifyLead(int byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte < 0xC2) return {0, 0, 0};
  if (byte < 0xE0) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte < 0xF0) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte < 0xF4) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

constexpr std::array<LeadByte, 256> kLeadTable = MakeByteTable(ClassifyLead);

// ASCII bytes that EscapeJsonText copies unchanged.
constexpr bool IsPlainAscii(int byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\' && byte != '<';
}

constexpr std::array<bool, 256> kPlainAscii = MakeByteTable(IsPlainAscii);

constexpr bool IsScalarValue(uint32_t code_point) {
  return code_point < 0xD800 || (code_point >= 0xE000 && code_point <= 0x10FFFF);
}

int32_t CheckedLength(std::string_view str) {
  ENSURE_LE(str.length(), static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  return static_cast<int32_t>(str.length());
}

// Decodes the sequence at `*index` and steps past it. Gives the code point
// to write: U+FFFD for anything ill-formed or not permitted, in which case
// `*replaced` is set.
uint32_t NextPermitted(const char* text, int32_t length, int32_t* index, bool* replaced) {
  uint32_t code_point = 0;
  const bool scalar = NextCodePoint(text, length, index, &code_point);
  ++*index;
  if (!scalar || code_point == kIllFormedCodePoint || !IsPermittedCodePoint(code_point)) {
    *replaced = true;
    return kReplacementCharacter;
  }
  return code_point;
}

constexpr uint64_t kEveryByte = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Nonzero when some byte of `word` is zero (exact as a yes or no).
constexpr uint64_t HasZeroByte(uint64_t word) { return (word - kEveryByte) & ~word & kHighBits; }

// Nonzero when some byte of `word` is not plain ASCII in the sense of
// IsPlainAscii: a control character, a byte from 0x80 up, '"', '\\' or
// '<'. Exact as a yes or no, the precise byte is not located.
constexpr uint64_t HasNonPlainByte(uint64_t word) {
  return ((word - kEveryByte * 0x20) & ~word & kHighBits) | (word & kHighBits) |
         HasZeroByte(word ^ (kEveryByte * '"')) | HasZeroByte(word ^ (kEveryByte * '\\')) |
         HasZeroByte(word ^ (kEveryByte * '<'));
}

constexpr uint64_t HasNonAsciiByte(uint64_t word) { return word & kHighBits; }

// The end of the run from `begin` of bytes for which `plain` holds, tested
// eight at a time while `word_stops`, the same test on a whole word, says
// that none of them ends the run.
int32_t RunEnd(const char* text, int32_t begin, int32_t length,
               uint64_t (*word_stops)(uint64_t word), const std::array<bool, 256>& plain) {
  int32_t end = begin;
  for (; length - end >= 8; end += 8) {
    uint64_t word;
    std::memcpy(&word, text + end, sizeof(word));
    if (word_stops(word)) break;
  }
  while (end < length && plain[static_cast<uint8_t>(text[end])]) ++end;
  return end;
}

constexpr bool IsAscii(int byte) { return byte < 0x80; }

// Bytes that ReplaceIllFormedText copies without decoding.
constexpr std::array<bool, 256> kAscii = MakeByteTable(IsAscii);

// Appends `text` with each ill-formed part, surrogate and noncharacter
// replaced by U+FFFD; returns whether anything was replaced.
bool AppendReplaced(const char* text, int32_t length, std::string* out) {
  out->reserve(out->size() + static_cast<size_t>(length));
  bool replaced = false;
  int32_t index = 0;
  while (index < length) {
    const int32_t run_end = RunEnd(text, index, length, HasNonAsciiByte, kAscii);
    out->append(text + index, static_cast<size_t>(run_end - index));
    index = run_end;
    if (index >= length) break;
    AppendUtf8(NextPermitted(text, length, &index, &replaced), out);
  }
  return replaced;
}

}  // namespace

bool NextCodePoint(const char* text, int32_t length, int32_t* index, uint32_t* code_point) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
  int32_t at = *index;
  const uint8_t lead = bytes[at++];
  const LeadByte kind = kLeadTable[lead];
  uint32_t value = kIllFormedCodePoint;
  if (kind.length == 1) {
    value = lead;
  } else if (kind.length != 0) {
    uint32_t accumulated = lead & (0x7F >> kind.length);
    int32_t consumed = 1;
    while (consumed < kind.length && at < length) {
      const uint8_t next = bytes[at];
      const uint8_t low = consumed == 1 ? kind.second_low : 0x80;
      const uint8_t high = consumed == 1 ? kind.second_high : 0xBF;
      if (next < low || next > high) break;
      accumulated = (accumulated << 6) | (next & 0x3F);
      ++consumed;
      ++at;
    }
    if (consumed == kind.length) value = accumulated;
  }
  *code_point = value;
  *index = at - 1;
  return IsScalarValue(value);
}

bool IsPermittedCodePoint(uint32_t code_point) {
  if (code_point < 0xD800) return true;
  if (code_point >= 0xE000 && code_point < 0xFDD0) return true;
  return code_point >= 0xFDF0 && code_point <= 0x10FFFF && (code_point & 0xFFFE) != 0xFFFE;
}

size_t AppendUtf8(uint32_t code_point, std::string* out) {
  if (!IsScalarValue(code_point)) code_point = kReplacementCharacter;
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
    return 1;
  }
  char bytes[4];
  size_t count;
  if (code_point < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
    count = 2;
  } else if (code_point < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
    count = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
    count = 4;
  }
  for (size_t i = 1; i < count; ++i) {
    const int shift = static_cast<int>(6 * (count - 1 - i));
    bytes[i] = static_cast<char>(0x80 | ((code_point >> shift) & 0x3F));
  }
  out->append(bytes, count);
  return count;
}

bool EscapeSpecial(uint32_t code_point, std::string* out) {
  switch (code_point) {
    case 0x08:
      out->append("\\b");
      return true;
    case 0x09:
      out->append("\\t");
      return true;
    case 0x0A:
      out->append("\\n");
      return true;
    case 0x0C:
      out->append("\\f");
      return true;
    case 0x0D:
      out->append("\\r");
      return true;
    case 0x22:
      out->append("\\\"");
      return true;
    case 0x3C:
      out->append("\\u003C");
      return true;
    case 0x5C:
      out->append("\\\\");
      return true;
    case 0x2028:
      out->append("\\u2028");
      return true;
    case 0x2029:
      out->append("\\u2029");
      return true;
    default:
      return false;
  }
}

bool EscapeJsonText(std::string_view str, bool quote, std::string* out) {
  const int32_t length = CheckedLength(str);
  const char* text = str.data();
  if (quote) out->push_back('"');
  bool replaced = false;
  int32_t index = 0;
  while (index < length) {
    const int32_t run_end = RunEnd(text, index, length, HasNonPlainByte, kPlainAscii);
    out->append(text + index, static_cast<size_t>(run_end - index));
    index = run_end;
    if (index >= length) break;

    const uint32_t code_point = NextPermitted(text, length, &index, &replaced);
    if (EscapeSpecial(code_point, out)) continue;
    if (code_point < 0x20) {
      AppendFormatted(out, "\\u%04X", static_cast<unsigned>(code_point));
    } else {
      AppendUtf8(code_point, out);
    }
  }
  if (quote) out->push_back('"');
  return !replaced;
}

std::string ReplaceIllFormedText(std::string_view str) {
  std::string out;
  AppendReplaced(str.data(), CheckedLength(str), &out);
  return out;
}

bool ReadsBackUnchanged(std::string_view str, std::string* read_back) {
  const int32_t length = CheckedLength(str);
  if (RunEnd(str.data(), 0, length, HasNonAsciiByte, kAscii) == length) {
    if (read_back != nullptr) read_back->assign(str);
    return true;
  }
  std::string out;
  const bool replaced = AppendReplaced(str.data(), length, &out);
  if (read_back != nullptr) *read_back = std::move(out);
  return !replaced;
}

void AppendFormatted(std::string* out, const char* format, ...) {
  const int saved_errno = errno;
  char scratch[1024];
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int needed = vsnprintf(scratch, sizeof(scratch), format, arguments);
  va_end(arguments);
  if (needed >= 0 && static_cast<size_t>(needed) < sizeof(scratch)) {
    out->append(scratch, static_cast<size_t>(needed));
  } else if (needed >= 0) {
    // Too long for the scratch buffer: format again straight into `*out`
    // rather than cut the text short.
    const size_t old_size = out->size();
    out->resize(old_size + static_cast<size_t>(needed) + 1);
    vsnprintf(out->data() + old_size, static_cast<size_t>(needed) + 1, format, again);
    out->resize(old_size + static_cast<size_t>(needed));
  }
  va_end(again);
  errno = saved_errno;
}

}  // namespace base
