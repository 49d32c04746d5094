/*
 * Runs PathWithBytesShown over two tables of literal inputs and compares each result with text
 * written out by hand. The first table is mostly ASCII: controls and DEL become escapes, the rest
 * stays. The second exercises the UTF-8 decoder and the set of code points that are escaped
 * although well formed. Rows share no state, so they can be added or reordered freely.
 */
#include "base/display_text.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

struct LogPathCase {
  // Built from a plain literal, this ends at the first NUL; a row with an embedded NUL would need
  // the constructor that takes a length.
  std::string path;
  // Escapes are spelled with a doubled backslash: "\\x0a" is four characters of expected output,
  // while "\x0a" would be the line feed itself.
  const char* with_bytes_shown;
};

TEST(LogPathTest, Renderings) {
  const LogPathCase cases[] = {
      {"/w/./a.txt", "/w/./a.txt"},
      {"", ""},
      {"a b\\c\"<~", "a b\\c\"<~"},
      {"line\nfeed", "line\\x0afeed"},
      {"tab\tcr\r", "tab\\x09cr\\x0d"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {std::string("\x01\x1f ", 3), "\\x01\\x1f "},
      // At or above 0x80: the table below.
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff\n", "bad\\xff\\x0a"},
      {"\x80", "\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with_bytes_shown);
    // One side is a std::string, so the contents are compared, not pointers. A mismatch doesn't
    // stop the loop.
    EXPECT_EQ(PathWithBytesShown(c.path), c.with_bytes_shown);
  }
}

// Everything at or above 0x80, as a name is shown in a report or a warning:
// printable UTF-8 as it is, and as bytes what could act on the terminal,
// reorder the line or is no well-formed UTF-8.
struct ShownCase {
  const char* name;
  // Some literals are split in two because a hex escape swallows every hex digit after it: "\x9b"
  // followed directly by "2Jb" would read as \x9b2.
  std::string text;
  const char* shown;
};

TEST(PathWithBytesShownTest, PrintableUtf8AsItIsTheRestAsBytes) {
  // After a failed decode only one byte is consumed. In f0 9f c3 a9, f0 wants three continuation
  // bytes but meets c3, so f0 is escaped alone; 9f can't lead and is escaped too; c3 a9 then
  // decodes to U+00E9 and is kept.
  const ShownCase cases[] = {
      {"e acute", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"CJK and an emoji", "\xe6\x97\xa5\xf0\x9f\x98\x80", "\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"the replacement character", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"the last code point of all, a noncharacter", "\xf4\x8f\xbf\xbf", "\\xf4\\x8f\\xbf\\xbf"},
      {"escape", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"C1 control CSI",
       "a\xc2\x9b"
       "2Jb",
       "a\\xc2\\x9b2Jb"},
      {"NEL, a C1 line end",
       "a\xc2\x85"
       "b",
       "a\\xc2\\x85b"},
      {"U+00A0, the first after C1", "\xc2\xa0", "\xc2\xa0"},
      {"right-to-left override", "evil\xe2\x80\xaetxt.exe", "evil\\xe2\\x80\\xaetxt.exe"},
      {"left-to-right embedding", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
      {"pop directional isolate", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
      {"right-to-left mark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f"},
      {"Arabic letter mark", "\xd8\x9c", "\\xd8\\x9c"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\\xe2\\x80\\xa8b"},
      {"paragraph separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
      {"en dash beside them", "\xe2\x80\x93", "\xe2\x80\x93"},
      {"noncharacter U+FDD0", "\xef\xb7\x90", "\\xef\\xb7\\x90"},
      {"noncharacter U+FFFE", "\xef\xbf\xbe", "\\xef\\xbf\\xbe"},
      {"noncharacter U+1FFFF", "\xf0\x9f\xbf\xbf", "\\xf0\\x9f\\xbf\\xbf"},
      {"an invalid byte",
       "a\xff"
       "b",
       "a\\xffb"},
      {"a lone continuation byte", "\xa9", "\\xa9"},
      {"truncated at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"truncated before ASCII", "\xe2\x82z", "\\xe2\\x82z"},
      {"truncated before a whole character", "\xf0\x9f\xc3\xa9", "\\xf0\\x9f\xc3\xa9"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong NUL in three bytes", "\xe0\x80\x80", "\\xe0\\x80\\x80"},
      {"overlong in four bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
      // Overlong forms of characters that would otherwise be shown as they are.
      {"overlong e acute in three bytes", "\xe0\x83\xa9", "\\xe0\\x83\\xa9"},
      {"overlong euro sign in four bytes", "\xf0\x82\x82\xac", "\\xf0\\x82\\x82\\xac"},
      {"surrogate U+D800", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"surrogate pair as CESU-8", "\xed\xa0\xbd\xed\xb8\x80", "\\xed\\xa0\\xbd\\xed\\xb8\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"lead byte F5", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
  };
  for (const ShownCase& c : cases) {
    // The name identifies the row, since escaped bytes alone say little about which rule failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathWithBytesShown(c.text), c.shown);
  }
}

}  // namespace
}  // namespace base
