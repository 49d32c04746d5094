#include "logging/checks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <string>

#include "logging/fatal_ending.h"

// Failing helpers with external linkage and a named namespace, so that their
// frames are exported and show up demangled in the stack dump. They take no
// arguments so that the optimiser has no constant to specialise them on (a
// specialised copy is a local symbol, and its frame would go unnamed).
namespace ensure_test_helpers {

// A dying check should not leave a core file behind in the test directory.
void NoCoreFile() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

__attribute__((noinline)) void FailPlainEnsure() {
  NoCoreFile();
  const bool ready = false;
  ENSURE(ready);
}

__attribute__((noinline)) void FailSignedLengthCheck() {
  NoCoreFile();
  const int64_t length = 3000000000;
  const int64_t limit = 2147483647;
  ENSURE_LE(length, limit);
}

__attribute__((noinline)) void FailUnsignedLengthCheck() {
  NoCoreFile();
  const uint64_t length = 3000000000u;
  ENSURE_LE(length, uint64_t{2147483647});
}

__attribute__((noinline)) void FailWithExtraText() {
  NoCoreFile();
  const int fd = -1;
  ENSURE_GE(fd, 0) << "while opening";
}

__attribute__((noinline)) void LogFatal() {
  NoCoreFile();
  LOG(FATAL) << "cannot go on";
}

}  // namespace ensure_test_helpers

namespace logging {
namespace {

TEST(MakeCheckOpTextTest, WritesValuesAsTheStreamWritesTheirTypes) {
  struct Case {
    std::unique_ptr<std::string> text;
    const char* expected;
  };
  const Case cases[] = {
      {std::unique_ptr<std::string>(MakeCheckOpText(-5, 7u, "a < b")), "a < b (-5 vs. 7)"},
      {std::unique_ptr<std::string>(
           MakeCheckOpText(int64_t{3000000000}, int64_t{2147483647}, "n <= max")),
       "n <= max (3000000000 vs. 2147483647)"},
      {std::unique_ptr<std::string>(MakeCheckOpText(size_t{18446744073709551615u},
                                                    int64_t{-9223372036854775807 - 1}, "s == t")),
       "s == t (18446744073709551615 vs. -9223372036854775808)"},
      {std::unique_ptr<std::string>(MakeCheckOpText(std::string("ab"), "cd", "x != y")),
       "x != y (ab vs. cd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(*c.text, c.expected);
  }
}

TEST(EnsureTest, EachOperandIsEvaluatedExactlyOnce) {
  int left = 0;
  int right = 10;
  ENSURE_EQ(++left, 1);
  ENSURE_NE(++left, ++right);
  ENSURE_LT(++left, ++right);
  ENSURE_LE(++left, ++right);
  ENSURE_GT(++right, ++left);
  ENSURE_GE(++right, ++left);
  EXPECT_EQ(left, 6);
  EXPECT_EQ(right, 15);

  int conditions = 0;
  ENSURE(++conditions == 1);
  EXPECT_EQ(conditions, 1);
}

// A macro built on a bare `if` would capture the `else` below and run it.
TEST(EnsureTest, IsOneStatementInUnbracedIfElseAndSwitch) {
  int else_runs = 0;
  for (int taken = 0; taken < 2; ++taken) {
    if (taken == 1)
      ENSURE(taken == 1);
    else
      ++else_runs;
    if (taken == 1)
      ENSURE_EQ(taken, 1);
    else
      ++else_runs;
  }
  EXPECT_EQ(else_runs, 2);

  int cases_run = 0;
  for (int value = 0; value < 3; ++value) {
    switch (value) {
      case 0:
        ENSURE_EQ(value, 0);
        ++cases_run;
        break;
      case 1:
        ENSURE(value == 1);
        ++cases_run;
        break;
      default:
        ENSURE_GT(value, 1);
        ++cases_run;
    }
  }
  EXPECT_EQ(cases_run, 3);
}

class EnsureDeathTest : public testing::Test {
 protected:
  // Re-executes the binary for each death test: safe with the sanitizers and
  // with no state carried over from the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The prefix, up to the message, of a FATAL line from this file.
#define FATAL_PREFIX "\\[[0-9]{4}/[0-9]{6}\\.[0-9]{6}:FATAL:checks_test\\.cc\\([0-9]+\\)\\] "

// The finished text: the failure, a newline, one line per frame including
// the named helper's, demangled, and an empty last line.
TEST_F(EnsureDeathTest, FailedCheckWritesValuesAndStackThenTraps) {
  struct Case {
    void (*die)();
    const char* pattern;
  };
  const Case cases[] = {
      {[] { ensure_test_helpers::FailPlainEnsure(); },
       "^" FATAL_PREFIX "Check failed: ready\\. \n"
       "(.*\n)*.*ensure_test_helpers::FailPlainEnsure\\(\\).*\n(.*\n)*\n$"},
      {[] { ensure_test_helpers::FailSignedLengthCheck(); },
       "^" FATAL_PREFIX "Check failed: length <= limit \\(3000000000 vs\\. 2147483647\\)\n"
       "(.*\n)*.*ensure_test_helpers::FailSignedLengthCheck\\(\\).*\n"
       "(.*\n)*\n$"},
      {[] { ensure_test_helpers::FailUnsignedLengthCheck(); },
       "^" FATAL_PREFIX "Check failed: length <= uint64_t\\{2147483647\\} "
       "\\(3000000000 vs\\. 2147483647\\)\n"
       "(.*\n)*.*ensure_test_helpers::FailUnsignedLengthCheck\\(\\)"
       ".*\n(.*\n)*\n$"},
      {[] { ensure_test_helpers::FailWithExtraText(); },
       "^" FATAL_PREFIX "Check failed: fd >= 0 \\(-1 vs\\. 0\\)while opening\n"
       "(.*\n)*.*ensure_test_helpers::FailWithExtraText\\(\\).*\n"
       "(.*\n)*\n$"},
      {[] { ensure_test_helpers::LogFatal(); },
       "^" FATAL_PREFIX "cannot go on\n"
       "(.*\n)*.*ensure_test_helpers::LogFatal\\(\\).*\n(.*\n)*\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EXIT(c.die(), testing::KilledBySignal(SIGTRAP), c.pattern);
  }
}

TEST(KeepMessageTest, KeepsAtMostSizeMinusOneBytesUpToAZero) {
  struct Case {
    std::string text;
    size_t size;
    std::string kept;
  };
  const Case cases[] = {
      {"short", 16, "short"},
      {"abcdef", 4, "abc"},
      {std::string("ab\0cd", 5), 16, "ab"},
      {"", 8, ""},
      {"x", 1, ""},
      {std::string(3000, 'q'), kKeptMessageBytes, std::string(1023, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    std::string buffer(c.size + 1, '#');  // one guard byte past the end
    KeepMessage(c.text, buffer.data(), c.size);
    EXPECT_EQ(std::string(buffer.c_str()), c.kept);
    EXPECT_EQ(buffer[c.size], '#');
  }
}

}  // namespace
}  // namespace logging
