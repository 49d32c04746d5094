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

}  // namespace

std::string PathForReadError(std::string_view path) {
  std::string shown;
  shown.reserve(path.size());
  for (char c : path) {
    uint8_t byte = static_cast<uint8_t>(c);
    if (byte >= 0x80) return std::string();
    if (IsControlByte(byte)) {
      AppendHexEscape(byte, &shown);
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string PathWithBytesShown(std::string_view path) {
  std::string shown;
  shown.reserve(path.size());
  for (char c : path) {
    uint8_t byte = static_cast<uint8_t>(c);
    if (byte >= 0x80 || IsControlByte(byte)) {
      AppendHexEscape(byte, &shown);
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace base
