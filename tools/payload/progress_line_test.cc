#include "tools/payload/progress_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "logging/log_line.h"

namespace payload {
namespace {

// Not reset between tests or cases: each sees the value the last one left until it sets its own. A
// line constructed before that takes its start from the old value, which matters once a summary is
// shown.
uint64_t fake_now = 0;
uint64_t FakeClock() { return fake_now; }

// Everything written to the read end so far, without waiting for more.
std::string Drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    struct pollfd ready = {fd, POLLIN, 0};
    // The write end is still open, so a read on an empty pipe would block; with a zero timeout
    // poll answers at once and the loop ends instead.
    if (poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLIN)) break;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// What a pseudo-terminal's master has received up to and including `last`,
// the known end of the output; the kernel may pass it on a moment after the
// write, so this waits for it (at most a few seconds, never forever).
std::string ReadUntilEnd(int fd, const std::string& last) {
  std::string out;
  char buffer[4096];
  // The size test comes first because the subtraction would wrap around while less has arrived
  // than `last` is long. Only the tail is compared, so `last` must not also end an earlier part of
  // the output: "\r\x1b[K" fits, since a draw has text between the two.
  while (out.size() < last.size() ||
         out.compare(out.size() - last.size(), last.size(), last) != 0) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) {
      ADD_FAILURE() << "no more output after: " << out;
      break;
    }
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// The sink's output as events: the text of each draw, "" for each erase.
// Fails the test on bytes that are neither.
std::vector<std::string> Events(const std::string& out) {
  std::vector<std::string> events;
  const std::string kEnd = "\x1b[K";
  size_t at = 0;
  while (at < out.size()) {
    EXPECT_EQ(out[at], '\r') << "at " << at << " of " << out;
    // "\rabc\x1b[K\r\x1b[K" gives {"abc", ""}: the first end is at 4, so three characters are
    // taken from 1 and `at` moves to 7; there the end follows the "\r" directly and the text is
    // empty.
    const size_t end = out.find(kEnd, at);
    // EXPECT_EQ records a mismatch but goes on, so the same condition is tested again to leave the
    // loop before npos is used as a position.
    if (out[at] != '\r' || end == std::string::npos) {
      ADD_FAILURE() << "not a draw or an erase: " << out.substr(at);
      break;
    }
    events.push_back(out.substr(at + 1, end - at - 1));
    at = end + kEnd.size();
  }
  return events;
}

class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
  }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// Puts `fd` in the place of standard error until the end of the scope.
class StderrSwap {
 public:
  explicit StderrSwap(int fd) : saved_(dup(STDERR_FILENO)) {
    // Text still buffered for the old standard error has to go there before the descriptor changes
    // its target.
    fflush(stderr);
    dup2(fd, STDERR_FILENO);
  }
  ~StderrSwap() {
    // Flushed before the switch back, so that buffered log text lands in `fd` and not on the real
    // standard error.
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  const int saved_;
};

struct SizeCase {
  uint64_t bytes;
  const char* text;
};

// Sizes are rounded to the nearest, unlike durations: 10239 bytes are 9.999 KiB and show as 10.0.
// Rounding can also carry into the next unit, as 1048575 bytes do.
TEST(FormatByteSizeTest, BinaryUnitsWithOneDecimalBelowAHundred) {
  constexpr SizeCase kCases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10 * 1024 - 1, "10.0 KiB"},
      {99 * 1024 + 1000, "100 KiB"},  // 99.98 rounds up to the whole number
      {100 * 1024, "100 KiB"},
      {1024 * 1024 - 1, "1.0 MiB"},  // never "1024 KiB"
      {891289600, "850 MiB"},
      {1288490189, "1.2 GiB"},
      {uint64_t{5} << 40, "5.0 TiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatByteSize(c.bytes), c.text);
  }
}

struct RateCase {
  uint64_t bytes;
  uint64_t millis;
  uint64_t per_second;
};

TEST(BytesPerSecondTest, AverageOverTheElapsedTime) {
  constexpr RateCase kCases[] = {
      {0, 100, 0},
      {4096, 100, 40960},
      {1000, 3, 333333},
      {12345, 0, 0},  // no time has passed: no rate, no division by zero
      {UINT64_MAX, 1000, UINT64_MAX},  // would overflow as bytes * 1000
      {uint64_t{1} << 62, 2000, uint64_t{1} << 61},
  };
  for (const RateCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " in " << c.millis << " ms");
    EXPECT_EQ(BytesPerSecond(c.bytes, c.millis), c.per_second);
  }
}

TEST(FormatProgressTest, FilesBytesAndRate) {
  EXPECT_EQ(FormatProgress(1234, 50000, 1288490189, 891289600),
            "1234/50000 files, 1.2 GiB, 850 MiB/s");
  EXPECT_EQ(FormatProgress(0, 0, 0, 0), "0/0 files, 0 B, 0 B/s");
}

// One call on the sink at a point of the fake clock.
struct Step {
  enum Call { kBytesRead, kFileDone, kEnd };
  uint64_t at_millis;
  Call call;
  uint64_t bytes = 0;
};

struct RedrawCase {
  const char* name;
  uint64_t begin_millis;
  size_t total_files;
  std::vector<Step> steps;
  std::vector<std::string> events;
};

TEST(ProgressLineTest, RedrawsAtMostOncePerIntervalAndErasesAtEnd) {
  const RedrawCase kCases[] = {
      {"a run shorter than the interval shows nothing",
       0,
       3,
       {{0, Step::kFileDone}, {50, Step::kBytesRead, 4096}, {99, Step::kFileDone},
        {99, Step::kEnd}},
       {}},
      {"first draw one interval after Begin, then one per interval",
       1000,
       4,
       {{1050, Step::kBytesRead, 4096},
        {1100, Step::kFileDone},
        {1150, Step::kBytesRead, 4096},
        {1199, Step::kFileDone},
        {1200, Step::kFileDone},
        {1210, Step::kEnd}},
       {"1/4 files, 4.0 KiB, 40.0 KiB/s", "3/4 files, 8.0 KiB, 40.0 KiB/s", ""}},
      {"bytes of one long file redraw without a finished file",
       0,
       1,
       {{1000, Step::kBytesRead, 1 << 20},
        {1001, Step::kBytesRead, 1 << 20},
        {1100, Step::kBytesRead, 1 << 20},
        {1100, Step::kFileDone},
        {1100, Step::kEnd}},
       {"0/1 files, 1.0 MiB, 1.0 MiB/s", "0/1 files, 3.0 MiB, 2.7 MiB/s", ""}},
      {"a long pause gives one draw, not one per missed interval",
       0,
       2,
       {{5000, Step::kFileDone}, {5099, Step::kFileDone}, {5100, Step::kEnd}},
       {"1/2 files, 0 B, 0 B/s", ""}},
      {"nothing after End",
       0,
       2,
       {{100, Step::kFileDone},
        {150, Step::kEnd},
        {300, Step::kFileDone},
        {400, Step::kBytesRead, 1},
        {500, Step::kEnd}},
       {"1/2 files, 0 B, 0 B/s", ""}},
  };
  for (const RedrawCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    ProgressLine line(out.write_end(), &FakeClock);
    fake_now = c.begin_millis;
    line.Begin(c.total_files, 0);
    for (const Step& step : c.steps) {
      fake_now = step.at_millis;
      switch (step.call) {
        case Step::kBytesRead: line.BytesRead(step.bytes); break;
        case Step::kFileDone: line.FileDone(true); break;
        case Step::kEnd: line.End(); break;
      }
    }
    EXPECT_EQ(Events(Drain(out.read_end())), c.events);
  }
}

// Log lines, replaced by "<severity:message>", so that the test can see
// exactly what surrounds them.
std::string MarkLogLines(const std::string& out) {
  // The match takes in the line feed, so neighbouring log lines end up side by side. The file name
  // is part of the pattern: a line logged from elsewhere stays as it is and fails the comparison.
  static const std::regex kLogLine(
      R"(\[\d{4}/\d{6}\.\d{6}:([A-Z]+):progress_line_test\.cc\(\d+\)\] ([^\n]*)\n)");
  return std::regex_replace(out, kLogLine, "<$1:$2>");
}

TEST(ProgressLineTest, LogLinesFindTheLineErasedAndStayWhole) {
  Pipe out;
  std::string written;
  {
    // The line and the log share one descriptor, as they share a terminal.
    StderrSwap swap(out.write_end());
    ProgressLine line(out.write_end(), &FakeClock);
    fake_now = 0;
    line.Begin(2, 0);
    fake_now = 100;
    line.FileDone(true);
    LOG(WARNING) << "first";
    LOG(ERROR) << "second";  // nothing drawn since the first: no erase
    fake_now = 200;
    line.FileDone(true);
    line.End();
    LOG(INFO) << "after the end";  // the hook is gone with the line
  }
  written = Drain(out.read_end());
  EXPECT_EQ(MarkLogLines(written),
            "\r1/2 files, 0 B, 0 B/s\x1b[K"
            "\r\x1b[K"
            "<WARNING:first><ERROR:second>"
            "\r2/2 files, 0 B, 0 B/s\x1b[K"
            "\r\x1b[K"
            "<INFO:after the end>");
}

TEST(ProgressLineTest, DestroyedWithoutEndErasesAndUnhooks) {
  Pipe out;
  {
    StderrSwap swap(out.write_end());
    {
      ProgressLine line(out.write_end(), &FakeClock);
      fake_now = 0;
      line.Begin(1, 0);
      fake_now = 100;
      line.BytesRead(1);
    }
    ASSERT_EQ(write(out.write_end(), "|", 1), 1);  // marks the end of the scope
    // A hook left pointing at the destroyed line would write (or crash) here.
    LOG(INFO) << "later";
  }
  EXPECT_EQ(MarkLogLines(Drain(out.read_end())),
            "\r0/1 files, 1 B, 10 B/s\x1b[K\r\x1b[K|<INFO:later>");
}

// A pseudo-terminal pair; the slave is what the line draws on.
class Pty {
 public:
  Pty() { EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    close(master_);
    close(slave_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  // Both ends share one window size, so setting it through the master is what the slave reports.
  void SetColumns(unsigned short columns) {
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    EXPECT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

struct WidthCase {
  unsigned short columns;
  const char* drawn;
};

TEST(ProgressLineTest, NeverWiderThanTheTerminal) {
  // A wrapped line could not be taken back by "\r": it is cut to one column
  // less than the width. A terminal that does not say its width gets it all.
  constexpr WidthCase kCases[] = {
      {0, "12/345 files, 1.0 MiB, 10.0 MiB/s"},
      {20, "12/345 files, 1.0 M"},
      {80, "12/345 files, 1.0 MiB, 10.0 MiB/s"},
  };
  for (const WidthCase& c : kCases) {
    SCOPED_TRACE(c.columns);
    Pty pty;
    pty.SetColumns(c.columns);
    ProgressLine line(pty.slave(), &FakeClock);
    fake_now = 0;
    line.Begin(345, 0);
    for (int i = 0; i < 12; ++i) line.FileDone(true);
    fake_now = 100;
    line.BytesRead(1 << 20);
    line.End();
    const std::vector<std::string> expected = {c.drawn, ""};
    EXPECT_EQ(Events(ReadUntilEnd(pty.master(), "\r\x1b[K")), expected);
  }
}

// Each scope puts standard error back before the next swap, so the result does not depend on
// whether the test itself was started from a terminal.
TEST(MakeTerminalProgressTest, OnlyWhenStandardErrorIsATerminal) {
  Pipe pipe;
  Pty pty;
  {
    StderrSwap swap(pipe.write_end());
    EXPECT_EQ(MakeTerminalProgress(), nullptr);
  }
  {
    StderrSwap swap(pty.slave());
    EXPECT_NE(MakeTerminalProgress(), nullptr);
  }
}

}  // namespace
}  // namespace payload
