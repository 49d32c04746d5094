/*
 * Checks the two text helpers by running tables of inputs against exact expected outputs. The
 * replacement table is run twice, once into a separate string and once with input and output the
 * same object, because ReplaceMatching takes a different path for replacements longer than one
 * byte and must give the same text either way.
 */
#include "manifest/text_encoding.h"

#include <string>

#include <gtest/gtest.h>

namespace payload {
namespace {

struct Base64Case {
  // A std::string built with an explicit length, since some inputs hold NUL bytes that would end a
  // C string early.
  std::string input;
  const char* expected;
};

TEST(EncodeBase64Test, KnownTexts) {
  // The test vectors of RFC 4648, then bytes with the high bit set (which
  // catch sign extension) and a 32-byte digest-sized input.
  const Base64Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xff\xff", 3), "////"},
      {std::string("\xfb\xff", 2), "+/8="},
      {std::string("\x00\x00", 2), "AAA="},
      {std::string("\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23"
                   "\xb0\x03\x61\xa3\x96\x17\x7a\x9c\xb4\x10\xff\x61\xf2\x00\x15\xad",
                   32),
       "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Stale text here shows that the output is replaced, not appended to.
    std::string out = "previous content";
    EncodeBase64(c.input, &out);
    EXPECT_EQ(out, c.expected);
    // Four bytes, for example, give (4 + 2) / 3 * 4 = 8 characters.
    EXPECT_EQ(out.size(), (c.input.size() + 2) / 3 * 4);
  }
}

struct ReplaceCase {
  const char* input;
  const char* characters;
  const char* replacement;
  const char* expected;
  bool replaced;
};

constexpr ReplaceCase kReplaceCases[] = {
    {"abc=", "=", "", "abc", true},
    {"a/b/c", "/", "_", "a_b_c", true},
    {"a+b/c", "+/", "-", "a-b-c", true},
    {"abc", "=", "", "abc", false},
    {"", "=", "x", "", false},
    {"==", "=", "", "", true},
    // Inserted text is not scanned again.
    {"aba", "a", "aa", "aabaa", true},
    {"a-b", "-", "--", "a--b", true},
    {"xyx", "x", "y", "yyy", true},
};

TEST(ReplaceAllTest, IntoAnotherString) {
  for (const auto& c : kReplaceCases) {
    SCOPED_TRACE(std::string(c.input) + " / " + c.characters + " -> " + c.replacement);
    std::string out = "previous content";
    EXPECT_EQ(ReplaceAll(c.input, c.characters, c.replacement, &out), c.replaced);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(ReplaceAllTest, InPlace) {
  for (const auto& c : kReplaceCases) {
    SCOPED_TRACE(std::string(c.input) + " / " + c.characters + " -> " + c.replacement);
    std::string text = c.input;
    // Must come before data() is taken, as reserving may itself move the storage.
    text.reserve(64);
    const char* storage = text.data();
    EXPECT_EQ(ReplaceAll(text, c.characters, c.replacement, &text), c.replaced);
    EXPECT_EQ(text, c.expected);
    // Longer replacements are built in a second string and moved in, so their storage may change.
    if (std::string_view(c.replacement).size() == 1) {
      EXPECT_EQ(text.data(), storage) << "a one-byte replacement reallocated";
    }
  }
}

}  // namespace
}  // namespace payload
