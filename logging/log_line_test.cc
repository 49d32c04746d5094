/*
 * Checks how a log line is put together and when it reaches standard error. Base names and
 * prefixes are compared with tables, using fixed clock fields so that the expected text is exact.
 * Whole statements run with standard error redirected to a temporary file, which is read back
 * after each line; their clock reading varies, so a regular expression stands in for the stamp.
 * FATAL appears only in the prefix table, because emitting such a line would end the test process.
 */
#include "logging/log_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "logging/read_fd_for_testing.h"
#include "logging/stderr_hook.h"

namespace logging {
namespace {

struct BaseNameCase {
  const char* file;
  const char* expected;
};
constexpr BaseNameCase kBaseNameCases[] = {
    {"reader", "reader"},
    {"reader.cc", "reader.cc"},
    {"../src/reader", "reader"},
    {"a\\b/c", "c"},
    {"a/b\\c", "c"},
    {"a\\c", "c"},
    {"dir/", ""},
    {"dir\\", ""},
    {"", ""},
    {nullptr, ""},
};

TEST(SourceBaseNameTest, LastSeparatorOfEitherKind) {
  for (const auto& c : kBaseNameCases) {
    SCOPED_TRACE(c.file == nullptr ? "(null)" : c.file);
    // EXPECT_STREQ tells null from "", so the null row also proves that a null `file` yields an
    // empty string, not null.
    EXPECT_STREQ(SourceBaseName(c.file), c.expected);
  }
}

struct PrefixCase {
  PrefixTime time;
  const char* file;
  int32_t line;
  LogSeverity severity;
  const char* expected;
};
// Month 1 becomes "01" and microsecond 10 becomes "000010", while the line number is never padded.
// "dir/" has an empty base name, which leaves "INFO:(1234567)".
constexpr PrefixCase kPrefixCases[] = {
    {{1, 5, 7, 8, 9, 10}, "../src/reader", 57, ERROR, "[0105/070809.000010:ERROR:reader(57)] "},
    {{12, 31, 23, 59, 59, 999999}, "a\\b/c", 0, FATAL, "[1231/235959.999999:FATAL:c(0)] "},
    {{10, 1, 0, 0, 0, 0}, "dir/", 1234567, INFO, "[1001/000000.000000:INFO:(1234567)] "},
    {{2, 9, 3, 4, 5, 123456}, "a\\c", 8, WARNING, "[0209/030405.123456:WARNING:c(8)] "},
};

TEST(WritePrefixTest, FieldsAreZeroPaddedToTheirWidths) {
  for (const auto& c : kPrefixCases) {
    SCOPED_TRACE(c.expected);
    std::ostringstream out;
    WritePrefix(out, c.file, c.line, c.severity, c.time);
    // The message written after the prefix must not inherit padding.
    out << 7;
    EXPECT_EQ(out.str(), std::string(c.expected) + "7");
  }
}

// Points standard error at a fresh temporary file for the life of the
// fixture, so that emitted lines can be read back.
class LogLineTest : public testing::Test {
 protected:
  // Flushing first sends text still buffered to the old standard error, not into the capture. The
  // unlinked file lives on until its descriptors close. After dup2 both descriptors share one file
  // offset, so a read that left it short of the end would make the next line overwrite earlier
  // ones.
  void SetUp() override {
    fflush(stderr);
    char name[] = "/tmp/log_line_test_XXXXXX";
    capture_fd_ = mkstemp(name);
    ASSERT_GE(capture_fd_, 0);
    unlink(name);
    saved_fd_ = dup(STDERR_FILENO);
    ASSERT_GE(saved_fd_, 0);
    ASSERT_EQ(dup2(capture_fd_, STDERR_FILENO), STDERR_FILENO);
  }
  void TearDown() override {
    fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    close(capture_fd_);
    SetStderrWriteHook(nullptr);
  }

  // Everything written to standard error so far.
  std::string Captured() const { return ReadFdForTesting(capture_fd_); }

  // TearDown runs even when SetUp fails; on a descriptor still at -1, dup2 and close merely return
  // an error and standard error stays as it was.
  int capture_fd_ = -1;
  int saved_fd_ = -1;
};

// The prefix as a pattern, for lines whose clock reading is not fixed.
std::string PrefixPattern(const char* severity, int line) {
  // For "INFO" and 57 this gives `\[\d{4}/\d{6}\.\d{6}:INFO:log_line_test\.cc\(57\)\] `, final
  // space included.
  return std::string(R"(\[\d{4}/\d{6}\.\d{6}:)") + severity + R"(:log_line_test\.cc\()" +
         std::to_string(line) + R"(\)\] )";
}

TEST_F(LogLineTest, EachStatementWritesOnePrefixedLine) {
  struct Case {
    const char* severity_name;
    LogSeverity severity;
    std::string message;
  };
  const Case cases[] = {
      {"INFO", INFO, "plain"},
      {"WARNING", WARNING, ""},  // the prefix's space, then the newline
      {"ERROR", ERROR, "ends in a newline\n"},
      {"ERROR", ERROR, "two\nlines kept\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string before = Captured();
    LogLine(__FILE__, __LINE__, c.severity).stream() << c.message;
    // Must stay directly below the log statement, whose line number it recovers.
    const int line = __LINE__ - 1;
    const std::string written = Captured().substr(before.size());
    // Guards the subtractions below: with a shorter text the unsigned result would wrap and substr
    // would throw.
    ASSERT_GE(written.size(), c.message.size() + 1);
    // The message unchanged, then always one more newline.
    EXPECT_EQ(written.substr(written.size() - c.message.size() - 1), c.message + "\n");
    EXPECT_TRUE(std::regex_match(written.substr(0, written.size() - c.message.size() - 1),
                                 std::regex(PrefixPattern(c.severity_name, line))))
        << written;
  }
}

TEST_F(LogLineTest, LogMacroInsertsValuesAsAStreamDoes) {
  const size_t count = 18446744073709551615u;
  const char* path = "/srv/a b";
  LOG(ERROR) << "Could not read " << path << ' ' << -42 << ' ' << count;
  const int line = __LINE__ - 1;
  const std::string written = Captured();
  EXPECT_TRUE(
      std::regex_match(written, std::regex(PrefixPattern("ERROR", line) +
                                           "Could not read /srv/a b -42 18446744073709551615\n")))
      << written;
}

TEST_F(LogLineTest, LogMacroIsOneStatementInUnbracedIfElse) {
  bool reached_else = false;
  // SetUp guarantees a valid descriptor, so the else branch runs and no LogLine is even
  // constructed.
  if (capture_fd_ < 0)
    LOG(INFO) << "not taken";
  else
    reached_else = true;
  EXPECT_TRUE(reached_else);
  EXPECT_EQ(Captured(), "");
}

// Records how much had reached standard error when the hook ran.
off_t size_at_hook = -1;
void RecordStderrSize() {
  struct stat st {};
  // -2 marks a failed fstat, distinct from the -1 that means the hook has not run.
  size_at_hook = fstat(STDERR_FILENO, &st) == 0 ? st.st_size : -2;
}

TEST_F(LogLineTest, StderrHookRunsJustBeforeEachWrite) {
  SetStderrWriteHook(&RecordStderrSize);
  LOG(WARNING) << "first";
  EXPECT_EQ(size_at_hook, 0);
  const off_t after_first = static_cast<off_t>(Captured().size());
  ASSERT_GT(after_first, 0);
  LOG(WARNING) << "second";
  // The size before the second line's bytes: the hook ran again, and ahead of the write.
  EXPECT_EQ(size_at_hook, after_first);

  SetStderrWriteHook(nullptr);
  size_at_hook = -1;
  LOG(WARNING) << "third";
  EXPECT_EQ(size_at_hook, -1);
}

}  // namespace
}  // namespace logging
