#include "base/json/string_escape.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string Escaped(std::string_view text, bool* clean = nullptr) {
  std::string out;
  const bool result = EscapeJsonText(text, kQuoteText, &out);
  if (clean != nullptr) *clean = result;
  return out;
}

std::string Repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Well-formed text: what passes unchanged and what is escaped.
TEST(EscapeJsonTextTest, WellFormedText) {
  struct Case {
    std::string input;
    std::string expected;  // without the quotation marks
  };
  const Case kCases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a<b", "a\\u003Cb"},
      {"<<", "\\u003C\\u003C"},
      {"\t", "\\t"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {"\x01", "\\u0001"},
      {"\x1F", "\\u001F"},
      {"\x0B\x1B", "\\u000B\\u001B"},
      {std::string("\0", 1), "\\u0000"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x7F", "\x7F"},
      {"\"q\"", "\\\"q\\\""},
      {"back\\slash", "back\\\\slash"},
      {"a/b", "a/b"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD"},                  // U+10FFFD
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // U+FFFD itself is fine
      {"\xEF\xB7\x8F\xEF\xB7\xB0", "\xEF\xB7\x8F\xEF\xB7\xB0"},  // FDCF, FDF0
      {"dir/\xE6\x97\xA5\xE6\x9C\xAC<x>.txt", "dir/\xE6\x97\xA5\xE6\x9C\xAC\\u003Cx>.txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    bool clean = false;
    EXPECT_EQ("\"" + c.expected + "\"", Escaped(c.input, &clean));
    EXPECT_TRUE(clean);
  }
}

// Ill-formed sequences, surrogates and noncharacters: each maximal subpart
// becomes one U+FFFD and the result reports the replacement.
TEST(EscapeJsonTextTest, IllFormedTextIsReplaced) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case kCases[] = {
      {"\xC3", kFffd},
      {"\xE2\x82\x41", kFffd + "A"},
      {"\xED\xA0\x80", Repeat(kFffd, 3)},
      {"\xED\xBF\xBF", Repeat(kFffd, 3)},
      {"\xE0\x80\x80", Repeat(kFffd, 3)},
      {"\xC0\xAF", Repeat(kFffd, 2)},
      {"\xC1\xBF", Repeat(kFffd, 2)},
      {"\xF4\x90\x80\x80", Repeat(kFffd, 4)},
      {"\xF0\x90", kFffd},
      {"\xF0\x90\x80", kFffd},
      {"\xF0\x80\x80\x80", Repeat(kFffd, 4)},
      {"\xEF\xBF\xBE", kFffd},
      {"\xEF\xBF\xBF", kFffd},
      {"\xEF\xB7\x90", kFffd},
      {"\xEF\xB7\xAF", kFffd},
      {"\xF0\x9F\xBF\xBE", kFffd},  // U+1FFFE
      {"\xF4\x8F\xBF\xBF", kFffd},  // U+10FFFF
      {"\xF5", kFffd},
      {"\xFF\xFE", Repeat(kFffd, 2)},
      {"\x80", kFffd},
      {"\xBF\x80\xBF", Repeat(kFffd, 3)},
      {"a\xC3<", "a" + kFffd + "\\u003C"},  // the breaking byte starts anew
      {"\xE2\x82\"", kFffd + "\\\""},
      {"\xE2\x82\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    bool clean = true;
    EXPECT_EQ("\"" + c.expected + "\"", Escaped(c.input, &clean));
    EXPECT_FALSE(clean);
    // Without escapes the written text is also the replaced text.
    if (c.expected.find('\\') == std::string::npos) {
      EXPECT_EQ(c.expected, ReplaceIllFormedText(c.input));
    }
  }
}

// Plain text is taken eight bytes at a time: every byte value, at every
// offset within such a word, must still be seen.
TEST(EscapeJsonTextTest, EveryByteIsSeenAtEveryOffset) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string alone(1, static_cast<char>(byte));
    const std::string escaped_alone = Escaped(alone);
    const std::string inner = escaped_alone.substr(1, escaped_alone.size() - 2);
    const std::string replaced_alone = ReplaceIllFormedText(alone);
    for (int offset = 0; offset < 24; ++offset) {
      const std::string head(offset, 'x');
      const std::string tail(23 - offset, 'y');
      const std::string text = head + alone + tail;
      if (Escaped(text) != "\"" + head + inner + tail + "\"" ||
          ReplaceIllFormedText(text) != head + replaced_alone + tail ||
          ReadsBackUnchanged(text, nullptr) != (replaced_alone == alone)) {
        ADD_FAILURE() << "byte " << byte << " at offset " << offset;
        return;
      }
    }
  }
}

// The Unicode Standard's own example of U+FFFD substitution of maximal
// subparts (chapter 3.9).
TEST(EscapeJsonTextTest, UnicodeStandardMaximalSubpartExample) {
  const std::string input = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  const std::string expected =
      "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d";
  bool clean = true;
  EXPECT_EQ("\"" + expected + "\"", Escaped(input, &clean));
  EXPECT_FALSE(clean);
  EXPECT_EQ(expected, ReplaceIllFormedText(input));
}

TEST(EscapeJsonTextTest, UnquotedAppendsWithoutMarks) {
  std::string out = "x";
  EXPECT_TRUE(EscapeJsonText("a\"b", !kQuoteText, &out));
  EXPECT_EQ("xa\\\"b", out);
}

TEST(ReplaceIllFormedTextTest, KeepsWhatEscapingWouldEscape) {
  const std::string text = std::string("<\"\\\t\0\x7F", 6) + "\xE2\x80\xA8";
  EXPECT_EQ(text, ReplaceIllFormedText(text));
  EXPECT_EQ("", ReplaceIllFormedText(""));
}

// Whether a text reads back as it is, and what it reads back as: the
// same answer for plain ASCII, which is not decoded, as for the rest.
TEST(ReadsBackUnchangedTest, AnswersAsTheReplacementWould) {
  struct Case {
    std::string input;
    bool unchanged;
  };
  const Case kCases[] = {
      {"", true},
      {"plain/path.txt", true},
      {std::string("<\"\\\t\0\x7F", 6), true},
      {"caf\xC3\xA9", true},
      {kFffd, true},  // U+FFFD itself is kept
      {"\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBE", false},  // the noncharacter U+FFFE
      {"\xEF\xB7\x90", false},  // U+FDD0
      {"\xED\xA0\x80", false},  // an encoded surrogate
      {"\xFF", false},
      {"name\xC3", false},
      {"eight by" + std::string("\x80"), false},  // past a word of ASCII
      {"\xC3\xA9" + std::string(20, 'a') + "\xE2\x82", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::string read_back = "stale";
    EXPECT_EQ(c.unchanged, ReadsBackUnchanged(c.input, &read_back));
    EXPECT_EQ(ReplaceIllFormedText(c.input), read_back);
    EXPECT_EQ(c.unchanged, read_back == c.input);
    EXPECT_EQ(c.unchanged, ReadsBackUnchanged(c.input, nullptr));
  }
}

TEST(EscapeSpecialTest, ExactlyTheTenSpecials) {
  struct Case {
    uint32_t code_point;
    const char* written;
  };
  constexpr Case kSpecials[] = {
      {0x08, "\\b"},  {0x09, "\\t"},     {0x0A, "\\n"},  {0x0C, "\\f"},       {0x0D, "\\r"},
      {0x22, "\\\""}, {0x3C, "\\u003C"}, {0x5C, "\\\\"}, {0x2028, "\\u2028"}, {0x2029, "\\u2029"},
  };
  int specials = 0;
  for (uint32_t code_point = 0; code_point < 0x3000; ++code_point) {
    std::string out;
    if (!EscapeSpecial(code_point, &out)) {
      EXPECT_EQ("", out) << code_point;
      continue;
    }
    ++specials;
    bool listed = false;
    for (const Case& c : kSpecials) {
      if (c.code_point == code_point) {
        listed = true;
        EXPECT_EQ(c.written, out) << code_point;
      }
    }
    EXPECT_TRUE(listed) << code_point;
  }
  EXPECT_EQ(10, specials);
}

TEST(IsPermittedCodePointTest, Boundaries) {
  struct Case {
    uint32_t code_point;
    bool permitted;
  };
  constexpr Case kCases[] = {
      {0x0000, true},    {0xD7FF, true},
      {0xD800, false},   {0xDFFF, false},
      {0xE000, true},    {0xFDCF, true},
      {0xFDD0, false},   {0xFDEF, false},
      {0xFDF0, true},    {0xFFFD, true},
      {0xFFFE, false},   {0xFFFF, false},
      {0x10000, true},   {0x1FFFD, true},
      {0x1FFFE, false},  {0x1FFFF, false},
      {0x20000, true},   {0x10FFFD, true},
      {0x10FFFE, false}, {0x10FFFF, false},
      {0x110000, false}, {kIllFormedCodePoint, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code_point);
    EXPECT_EQ(c.permitted, IsPermittedCodePoint(c.code_point));
  }
}

// Every scalar value, encoded and decoded again, gives itself; the
// encoded length is the one RFC 3629 gives for its range.
TEST(Utf8Test, EveryScalarValueRoundTrips) {
  std::string bytes;
  for (uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    if (code_point == 0xD800) code_point = 0xE000;
    bytes.clear();
    const size_t appended = AppendUtf8(code_point, &bytes);
    const size_t expected_length = code_point < 0x80      ? 1
                                   : code_point < 0x800   ? 2
                                   : code_point < 0x10000 ? 3
                                                          : 4;
    int32_t index = 0;
    uint32_t decoded = 0;
    const bool scalar =
        NextCodePoint(bytes.data(), static_cast<int32_t>(bytes.size()), &index, &decoded);
    if (appended != expected_length || bytes.size() != appended || !scalar ||
        decoded != code_point || index != static_cast<int32_t>(appended) - 1) {
      ADD_FAILURE() << "U+" << std::hex << code_point << ": appended " << appended << ", decoded "
                    << decoded << ", index " << index;
      return;
    }
  }
}

TEST(Utf8Test, NonScalarValuesEncodeAsReplacement) {
  for (uint32_t code_point : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code_point);
    std::string out;
    EXPECT_EQ(3u, AppendUtf8(code_point, &out));
    EXPECT_EQ(kFffd, out);
  }
}

// Where NextCodePoint leaves the index, and what it returns, for sequences
// that end early or break; the rest of the text follows them.
TEST(Utf8Test, NextCodePointStopsOnTheLastByteConsumed) {
  struct Case {
    std::string text;
    int32_t length;  // of the text handed over; the rest is not to be read
    int32_t start;
    uint32_t code_point;
    int32_t last;
    bool scalar;
  };
  const Case kCases[] = {
      {"A", 1, 0, 'A', 0, true},
      {"xA", 2, 1, 'A', 1, true},
      {"\xC3\xA9z", 3, 0, 0xE9, 1, true},
      {"\xE2\x82\xAC", 3, 0, 0x20AC, 2, true},
      {"\xF0\x9F\x98\x80!", 5, 0, 0x1F600, 3, true},
      {"\xEF\xBF\xBF", 3, 0, 0xFFFF, 2, true},  // a noncharacter is a scalar
      {"\xC3", 1, 0, kIllFormedCodePoint, 0, false},
      {"\xE2\x82\x41", 3, 0, kIllFormedCodePoint, 1, false},
      {"\xF0\x90\x80", 3, 0, kIllFormedCodePoint, 2, false},
      {"\xF0\x90\x80\x41", 4, 0, kIllFormedCodePoint, 2, false},
      {"\xED\xA0\x80", 3, 0, kIllFormedCodePoint, 0, false},
      {"\xF4\x90", 2, 0, kIllFormedCodePoint, 0, false},
      {"\xFF", 1, 0, kIllFormedCodePoint, 0, false},
      {"\x80\x80", 2, 1, kIllFormedCodePoint, 1, false},
      {"\xC3\xA9", 1, 0, kIllFormedCodePoint, 0, false},
      {"\xF0\x9F\x98\x80", 3, 0, kIllFormedCodePoint, 2, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " length " + std::to_string(c.length));
    int32_t index = c.start;
    uint32_t code_point = 0;
    EXPECT_EQ(c.scalar, NextCodePoint(c.text.data(), c.length, &index, &code_point));
    EXPECT_EQ(c.code_point, code_point);
    EXPECT_EQ(c.last, index);
  }
}

TEST(AppendFormattedTest, AppendsAndKeepsErrno) {
  std::string out = "<";
  errno = ERANGE;
  AppendFormatted(&out, "\\u%04X", 0x1Fu);
  EXPECT_EQ(ERANGE, errno);
  EXPECT_EQ("<\\u001F", out);
  AppendFormatted(&out, "%s-%d", "x", -3);
  EXPECT_EQ("<\\u001Fx--3", out);
}

// Text longer than the scratch buffer is appended whole, not cut short.
TEST(AppendFormattedTest, LongTextIsNotTruncated) {
  const std::string long_text(5000, 'q');
  std::string out = "head:";
  AppendFormatted(&out, "%s|%d", long_text.c_str(), 12);
  EXPECT_EQ("head:" + long_text + "|12", out);
}

using EscapeJsonTextDeathTest = testing::Test;

// The length check fires before any byte is read, so a view longer than
// its buffer is enough to reach it.
TEST(EscapeJsonTextDeathTest, TextBeyondInt32IsFatal) {
  const char byte = 'a';
  const std::string_view huge(&byte, size_t{3000000000});
  std::string out;
  EXPECT_EXIT(EscapeJsonText(huge, kQuoteText, &out), testing::KilledBySignal(SIGTRAP),
              "Check failed: str\\.length\\(\\) <= "
              "static_cast<size_t>\\(std::numeric_limits<int32_t>::max\\(\\)\\) "
              "\\(3000000000 vs\\. 2147483647\\)");
  EXPECT_EXIT(ReplaceIllFormedText(huge), testing::KilledBySignal(SIGTRAP),
              "Check failed: str\\.length\\(\\) <= ");
  EXPECT_EXIT(ReadsBackUnchanged(huge, nullptr), testing::KilledBySignal(SIGTRAP),
              "Check failed: str\\.length\\(\\) <= ");
}

}  // namespace
}  // namespace base
