// How a path is shown in a log line or a report. A file name may hold any
// byte but "/" and NUL, and a shown line must stay one line, in its order,
// that cannot drive a terminal, so such bytes never reach it as they are.
// Pure text functions.
#ifndef BASE_DISPLAY_TEXT_H_
#define BASE_DISPLAY_TEXT_H_

#include <string>
#include <string_view>

namespace base {

// A name or any outside text as a person reads it in a message or a
// report: printable UTF-8 as it is ("café"), and as \x and two lower-case
// hex digits, byte by byte, whatever could move the cursor, reorder the
// line or pass for another line: the controls C0 (below 0x20), DEL and C1
// (U+0080 to U+009F), the line and paragraph separators U+2028 and U+2029,
// the bidirectional marks and controls (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), the noncharacters (U+FDD0 to U+FDEF and the
// last two of each plane, which no font draws and no text should hold) and
// every byte that is not part of a well-formed UTF-8 sequence (stray,
// truncated, overlong, surrogate or beyond U+10FFFF). A plain ASCII path
// changes only in its controls. Every log line and report line that names
// a path shows it so, "Could not read " included.
std::string PathWithBytesShown(std::string_view path);

}  // namespace base

#endif  // BASE_DISPLAY_TEXT_H_
