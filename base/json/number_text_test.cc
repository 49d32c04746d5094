#include "base/json/number_text.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

uint64_t BitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

double FromBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// strtod is the reader every JSON consumer in C relies on; it is the
// judge of what round-trips.
bool ReadsBackAs(const std::string& text, double value) {
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  return *end == '\0' && BitsOf(parsed) == BitsOf(value);
}

// The correctly rounded n-digit decimal of |value| from the C library's
// printf (exact in glibc), as an integer mantissa and the exponent of its
// last digit.
void NearestDigits(double value, int n, uint64_t* mantissa, int* exponent) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*e", n - 1, std::fabs(value));
  std::string digits;
  const char* e = std::strchr(text, 'e');
  for (const char* c = text; c < e; ++c) {
    if (*c != '.') digits.push_back(*c);
  }
  *mantissa = std::strtoull(digits.c_str(), nullptr, 10);
  *exponent = std::atoi(e + 1) - (n - 1);
}

std::string Scientific(uint64_t mantissa, int exponent, bool negative) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s%" PRIu64 "e%d", negative ? "-" : "", mantissa, exponent);
  return text;
}

// The three properties of a shortest conversion, each judged without our
// code: the digits read back to the same bits; they are the n-digit string
// nearest the exact value; and no string of n - 1 digits reads back (the
// two nearest candidates bracket every other one).
void ExpectShortest(double value) {
  SCOPED_TRACE(testing::Message() << "bits 0x" << std::hex << BitsOf(value) << std::dec);
  const ShortestDecimal decimal = ShortestDigits(value);
  const std::string digits(decimal.digits());
  const int n = static_cast<int>(digits.size());
  ASSERT_GE(n, 1);
  ASSERT_LE(n, 17);
  EXPECT_EQ(std::signbit(value), decimal.negative);
  EXPECT_NE('0', digits.front());
  EXPECT_NE('0', digits.back());

  const std::string text = FormatDouble(value);
  EXPECT_TRUE(ReadsBackAs(text, value)) << text;
  const std::string plain =
      (decimal.negative ? "-0." : "0.") + digits + "e" + std::to_string(decimal.point);
  EXPECT_TRUE(ReadsBackAs(plain, value)) << plain;

  uint64_t mantissa = 0;
  int exponent = 0;
  NearestDigits(value, n, &mantissa, &exponent);
  EXPECT_EQ(std::to_string(mantissa), digits);
  EXPECT_EQ(decimal.point, exponent + n);

  if (n == 1) return;
  NearestDigits(value, n - 1, &mantissa, &exponent);
  for (uint64_t candidate : {mantissa - 1, mantissa, mantissa + 1}) {
    const std::string shorter = Scientific(candidate, exponent, decimal.negative);
    EXPECT_FALSE(ReadsBackAs(shorter, value)) << shorter << " for " << text;
  }
}

TEST(NumberTextTest, FormatInt) {
  struct Case {
    int32_t value;
    const char* text;
  };
  constexpr Case kCases[] = {
      {0, "0"},
      {4096, "4096"},
      {-1, "-1"},
      {7, "7"},
      {10, "10"},
      {std::numeric_limits<int32_t>::max(), "2147483647"},
      {std::numeric_limits<int32_t>::min(), "-2147483648"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, FormatInt(c.value));
  }
}

TEST(NumberTextTest, ShortestDigitsOfSpecialValues) {
  struct Case {
    double value;
    const char* digits;
    int32_t point;
    bool negative;
  };
  const Case kCases[] = {
      {0.0, "0", 1, false},
      {-0.0, "0", 1, true},
      {std::numeric_limits<double>::infinity(), "Infinity", kNonFinitePoint, false},
      {-std::numeric_limits<double>::infinity(), "Infinity", kNonFinitePoint, true},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", kNonFinitePoint, false},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN", kNonFinitePoint, true},
      {1.0, "1", 1, false},
      {-0.25, "25", 0, true},
      {1234.5, "12345", 4, false},
      {0.001, "1", -2, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.digits);
    const ShortestDecimal decimal = ShortestDigits(c.value);
    EXPECT_EQ(c.digits, decimal.digits());
    EXPECT_EQ(c.point, decimal.point);
    EXPECT_EQ(c.negative, decimal.negative);
  }
}

// The raw layout, before the emitter makes a JSON number of it; the
// emitter's tests hold the full list of finished texts.
TEST(NumberTextTest, FormatDoubleLayout) {
  struct Case {
    double value;
    const char* text;
  };
  const Case kCases[] = {
      {-0.0, "-0"},
      {-0.25, "-.25"},
      {0.0001, ".0001"},
      {100000.0, "100000"},
      {1e100, "1e+100"},
      {-1.5e-10, "-1.5e-10"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::quiet_NaN(), "-NaN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, FormatDouble(c.value));
  }
}

TEST(NumberTextTest, ShortestOnListedValues) {
  const double kValues[] = {0.5,
                            -0.25,
                            0.0001,
                            0.00001,
                            1.5e-7,
                            100000.0,
                            1000000.0,
                            12000000.0,
                            123456789.0,
                            12345678901234567890.0,
                            1e21,
                            1.7976931348623157e308,
                            5e-324,
                            0.1 + 0.2,
                            1.0 / 3.0,
                            2.2250738585072014e-308,
                            2.2250738585072009e-308,
                            9007199254740993.0,
                            1e23,
                            8.41e21,
                            5e-310,
                            4.9406564584124654e-324,
                            0.3,
                            2.0 / 3.0,
                            123.456};
  for (double value : kValues) {
    ExpectShortest(value);
    ExpectShortest(-value);
  }
}

// Random bit patterns cover every exponent evenly; a fixed seed keeps the
// run repeatable.
TEST(NumberTextTest, ShortestOnRandomBitPatterns) {
  std::mt19937_64 random(20240601);
  int checked = 0;
  while (checked < 20000) {
    const double value = FromBits(random());
    if (!std::isfinite(value)) continue;
    ExpectShortest(value);
    if (HasFailure()) return;  // one report is enough
    ++checked;
  }
}

}  // namespace
}  // namespace base
