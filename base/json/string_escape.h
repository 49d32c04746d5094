// JSON string escaping with a fixed policy, and the UTF-8 codec beneath it.
// Text is any bytes; it is decoded as UTF-8, each ill-formed part, surrogate
// and noncharacter becomes U+FFFD, and the result is written back as
// well-formed UTF-8 in which control characters, the quotation mark, the
// backslash, "<", U+2028 and U+2029 are escaped. Bad text is never an
// error: it is replaced, and the caller is told that it was.
#ifndef BASE_JSON_STRING_ESCAPE_H_
#define BASE_JSON_STRING_ESCAPE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// What NextCodePoint stores for an ill-formed sequence: all bits set.
inline constexpr uint32_t kIllFormedCodePoint = 0xFFFFFFFF;
inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

// For the `quote` argument of EscapeJsonText.
inline constexpr bool kQuoteText = true;

// Appends `str` escaped to `*out`, between quotation marks when `quote`.
// Returns true when no U+FFFD had to be substituted.
// REQUIRES: str is at most 2147483647 bytes long (a fatal check).
bool EscapeJsonText(std::string_view str, bool quote, std::string* out);

// `str` with the same substitutions as EscapeJsonText and no escaping:
// each ill-formed part, surrogate and noncharacter replaced by U+FFFD, all
// else kept byte for byte. This is how a string reads back from the JSON
// text that EscapeJsonText writes for it.
// REQUIRES: str is at most 2147483647 bytes long (a fatal check).
std::string ReplaceIllFormedText(std::string_view str);

// Whether `str` reads back unchanged from the JSON text that EscapeJsonText
// writes for it: true when no part of it is replaced by U+FFFD. When
// `read_back` is not null it receives what the text reads back as,
// ReplaceIllFormedText(str). Plain ASCII is answered, and copied, without
// decoding.
// REQUIRES: str is at most 2147483647 bytes long (a fatal check).
bool ReadsBackUnchanged(std::string_view str, std::string* read_back);

// Appends the fixed escape of U+0008, U+0009, U+000A, U+000C, U+000D,
// U+0022, U+003C, U+005C, U+2028 or U+2029 and returns true; returns false
// and appends nothing for any other code point.
bool EscapeSpecial(uint32_t code_point, std::string* out);

// Decodes the UTF-8 sequence starting at text[*index] by the table of
// well-formed sequences. Stores its code point, or kIllFormedCodePoint for
// a maximal subpart of an ill-formed sequence (at least one byte, never
// more than the longest beginning of a well-formed one). Leaves `*index` on
// the last byte consumed, so that the caller's loop steps on by one.
// Returns true when the stored value is a Unicode scalar value.
// REQUIRES: 0 <= *index < length.
bool NextCodePoint(const char* text, int32_t length, int32_t* index, uint32_t* code_point);

// False for surrogates, noncharacters (U+FDD0..U+FDEF and every code point
// whose low 16 bits are FFFE or FFFF) and values beyond U+10FFFF.
bool IsPermittedCodePoint(uint32_t code_point);

// Appends the UTF-8 form of `code_point` (1 to 4 bytes) and returns the
// number of bytes appended. A value that is no scalar value (a surrogate,
// or beyond U+10FFFF) has no UTF-8 form and is appended as U+FFFD.
size_t AppendUtf8(uint32_t code_point, std::string* out);

// Appends printf-style formatted text to `*out`; leaves errno as it was.
// Appends nothing if the format cannot be applied.
void AppendFormatted(std::string* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace base

#endif  // BASE_JSON_STRING_ESCAPE_H_
