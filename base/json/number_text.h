// Number text for JSON output: decimal integers, and doubles as the
// shortest digit string that reads back to the very same bits. Pure
// functions on values; safe to call from several threads at once (nothing
// is cached). The ".0" and leading-"0" touches that make a double's text
// valid JSON are the emitter's, not these functions'.
#ifndef BASE_JSON_NUMBER_TEXT_H_
#define BASE_JSON_NUMBER_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The decimal point position given for infinity and NaN.
inline constexpr int32_t kNonFinitePoint = 9999;

// A double as 0.d1d2...dn x 10^point with the sign bit apart.
struct ShortestDecimal {
  std::string_view digits() const { return {text, length}; }

  char text[24];  // the digits, or "Infinity" or "NaN"; not terminated
  size_t length;
  int32_t point;  // kNonFinitePoint for infinity and NaN
  bool negative;  // the sign bit: also set for -0.0 and a negative NaN
};

// Zero gives "0" with point 1. Any other finite value gives the shortest
// digit string, without leading or trailing zeros, that converts back to
// exactly `value`, the one nearest the exact value among strings of that
// length.
ShortestDecimal ShortestDigits(double value);

// "-" for a negative value, then the digits of the magnitude without
// leading zeros; never a "+". INT32_MIN gives "-2147483648".
std::string FormatInt(int32_t value);

// The digits of ShortestDigits laid out as: "-" when the sign bit is set;
// for infinity and NaN the word alone; exponent form "d.ddde+XX" when the
// point is below -3 or beyond digits + 5 (exponent at least two digits);
// otherwise fixed form, ".000ddd" for a point at or below zero, else the
// digits with "." after the first `point` of them when more follow, padded
// with zeros (and no ".") when there are fewer digits than `point`.
std::string FormatDouble(double value);

}  // namespace base

#endif  // BASE_JSON_NUMBER_TEXT_H_
