#include "base/display_text.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

struct LogPathCase {
  std::string path;
  const char* for_read_error;
  const char* with_bytes_shown;
};

TEST(LogPathTest, Renderings) {
  const LogPathCase cases[] = {
      {"/w/./a.txt", "/w/./a.txt", "/w/./a.txt"},
      {"", "", ""},
      {"a b\\c\"<~", "a b\\c\"<~", "a b\\c\"<~"},
      {"line\nfeed", "line\\x0afeed", "line\\x0afeed"},
      {"tab\tcr\r", "tab\\x09cr\\x0d", "tab\\x09cr\\x0d"},
      {"\x1b[31mred", "\\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      {std::string("\x01\x1f ", 3), "\\x01\\x1f ", "\\x01\\x1f "},
      // A byte of 0x80 or above: nothing in the read error, each byte in
      // the warning rendering.
      {"caf\xc3\xa9", "", "caf\\xc3\\xa9"},
      {"bad\xff\n", "", "bad\\xff\\x0a"},
      {"\x80", "", "\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with_bytes_shown);
    EXPECT_EQ(PathForReadError(c.path), c.for_read_error);
    EXPECT_EQ(PathWithBytesShown(c.path), c.with_bytes_shown);
  }
}

}  // namespace
}  // namespace base
