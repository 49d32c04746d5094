// How a path is shown in a log line. A file name may hold any byte but "/"
// and NUL, and a log line must stay one line that cannot drive a terminal,
// so control bytes never reach the log as they are. Pure text functions.
#ifndef BASE_DISPLAY_TEXT_H_
#define BASE_DISPLAY_TEXT_H_

#include <string>
#include <string_view>

namespace base {

// The path as the "Could not read " line shows it: empty when any byte is
// 0x80 or above; otherwise the path with each byte below 0x20 and the byte
// 0x7F written as \x and two lower-case hex digits, the rest unchanged.
std::string PathForReadError(std::string_view path);

// The path with every byte outside printable ASCII (0x20 to 0x7E) written
// as \x and two lower-case hex digits, so that a name that is not valid
// text can still be told apart from its neighbours in a warning.
std::string PathWithBytesShown(std::string_view path);

}  // namespace base

#endif  // BASE_DISPLAY_TEXT_H_
