// The shortest digits come from std::to_chars in its shortest scientific
// form, which the standard defines as the fewest digits that round-trip,
// ties going to the digits nearest the exact value: the conversion we want.
// Its "d.ddde±XX" text is then taken apart into digits and point.
#include "base/json/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "logging/checks.h"

namespace base {

namespace {

// Copies without a terminator, since digits() goes by length. The text must fit the 24 bytes of
// decimal->text.
void SetDigits(std::string_view digits, ShortestDecimal* decimal) {
  std::memcpy(decimal->text, digits.data(), digits.size());
  decimal->length = digits.size();
}

// Without the guard, a negative count would turn into a huge size_t.
void AppendZeros(int32_t count, std::string* out) {
  if (count > 0) out->append(static_cast<size_t>(count), '0');
}

}  // namespace

ShortestDecimal ShortestDigits(double value) {
  ShortestDecimal decimal{};
  // A test for value < 0 would lose the sign of -0.0 and of a negative NaN.
  decimal.negative = std::signbit(value);
  if (std::isnan(value) || std::isinf(value)) {
    SetDigits(std::isnan(value) ? "NaN" : "Infinity", &decimal);
    decimal.point = kNonFinitePoint;
    return decimal;
  }
  if (value == 0) {
    SetDigits("0", &decimal);
    decimal.point = 1;
    return decimal;
  }
  // The longest is "d.16 digits" + "e-324": 23 characters.
  char scientific[32];
  // The sign is already stored, so fabs keeps a "-" out of the buffer and text[0] is a digit.
  const std::to_chars_result result = std::to_chars(
      scientific, scientific + sizeof(scientific), std::fabs(value), std::chars_format::scientific);
  ENSURE(result.ec == std::errc());
  const std::string_view text(scientific, static_cast<size_t>(result.ptr - scientific));
  const size_t e = text.find('e');
  ENSURE(e != std::string_view::npos);

  decimal.text[0] = text[0];
  decimal.length = 1;
  // Index 1 holds the "." when there is one. For "5e-324" e is 1 and the loop does not run.
  for (size_t i = 2; i < e; ++i) decimal.text[decimal.length++] = text[i];

  int32_t exponent = 0;
  const char* exponent_begin = text.data() + e + 1;
  if (*exponent_begin == '+') ++exponent_begin;  // from_chars takes no "+"
  const std::from_chars_result parsed =
      std::from_chars(exponent_begin, text.data() + text.size(), exponent);
  ENSURE(parsed.ec == std::errc());
  // Moving the point in front of the first digit adds one: 1234.5 gives "1.2345e+03", so point is
  // 4.
  decimal.point = exponent + 1;
  return decimal;
}

std::string FormatInt(int32_t value) {
  char text[16];
  const std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
  // to_chars writes no terminator, so result.ptr marks the end.
  return std::string(text, result.ptr);
}

std::string FormatDouble(double value) {
  const ShortestDecimal decimal = ShortestDigits(value);
  const std::string_view digits = decimal.digits();
  const int32_t n = static_cast<int32_t>(digits.size());
  const int32_t p = decimal.point;

  std::string out;
  if (decimal.negative) out.push_back('-');
  // Must precede the range test below, which 9999 would pass, giving "I.nfinitye+9998".
  if (p == kNonFinitePoint) {
    out.append(digits);
    return out;
  }
  // With one digit, 100000 has p = 6 = n + 5 and stays fixed, while 1000000 has p = 7 and becomes
  // "1e+06".
  if (p < -3 || p > n + 5) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(p >= 1 ? '+' : '-');
    // Undoes the shift made in ShortestDigits: p = -9 gives 10, as in "1.5e-10".
    const int32_t magnitude = p >= 1 ? p - 1 : 1 - p;
    if (magnitude < 10) out.push_back('0');
    out.append(FormatInt(magnitude));
    return out;
  }
  // 0.001 has p = -2, giving two zeros and ".001".
  if (p <= 0) {
    out.push_back('.');
    AppendZeros(-p, &out);
    out.append(digits);
    return out;
  }
  // 1234.5 splits after 4 of its 5 digits; 1200 has n = 2 and p = 4, so two zeros follow "12".
  if (n > p) {
    out.append(digits.substr(0, static_cast<size_t>(p)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(p)));
  } else {
    out.append(digits);
    AppendZeros(p - n, &out);
  }
  return out;
}

}  // namespace base
