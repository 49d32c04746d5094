/*
 * Checks the status line at two levels: tables of inputs and exact texts for the formatting
 * functions, and whole sequences of calls on a ProgressLine whose output is read back byte for
 * byte. Time comes from a fake clock that the tests set by hand, so what is drawn depends on the
 * steps and not on how fast the test runs. The line writes to a pipe, or to a pseudo-terminal
 * where the width or the kind of descriptor matters. The output is then split into draws and
 * erases, or compared whole where log lines or a summary are mixed in. The clock and standard
 * error belong to the whole process, so a test sets the clock before the calls that depend on it
 * and swaps standard error only within a scope.
 */
#include "cli/progress_line.h"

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

// A global, because MonotonicMillis is a plain function pointer and can carry no state. The value
// survives from one test to the next.
uint64_t fake_now = 0;
uint64_t FakeClock() { return fake_now; }

// Everything written to the read end so far, without waiting for more.
std::string Drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    struct pollfd ready = {fd, POLLIN, 0};
    // The zero timeout ends the loop once the pipe is empty. A bare read would block there, since
    // the test still holds the write end open and no end of file comes.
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
  // The size is compared first: with less output than `last`, the subtraction would wrap around
  // and compare would throw.
  while (out.size() < last.size() ||
         out.compare(out.size() - last.size(), last.size(), last) != 0) {
    struct pollfd ready = {fd, POLLIN, 0};
    // The five seconds limit each wait for more output, not the whole loop.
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
    const size_t end = out.find(kEnd, at);
    // The expectation above records a failure but goes on, so the loop must stop here: without an
    // end marker, the next position would be computed from npos.
    if (out[at] != '\r' || end == std::string::npos) {
      ADD_FAILURE() << "not a draw or an erase: " << out.substr(at);
      break;
    }
    // The text lies between "\r" and the end marker. For "\rab\x1b[K", at is 0 and end is 3, which
    // gives the two characters "ab"; for an erase end is at + 1, which gives "".
    events.push_back(out.substr(at + 1, end - at - 1));
    at = end + kEnd.size();
  }
  return events;
}

// Owns both ends until the end of the scope. Tests declare it before the line, so that the line is
// destroyed first and its last erase still finds an open descriptor. One thread writes and then
// reads, so a test's output has to fit in the pipe's buffer.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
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
    // Text still buffered belongs to the old standard error, so it is flushed before the
    // descriptor changes; the destructor flushes for the same reason before it puts the old one
    // back.
    fflush(stderr);
    dup2(fd, STDERR_FILENO);
  }
  ~StderrSwap() {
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

TEST(FormatByteSizeTest, BinaryUnitsWithOneDecimalBelowAHundred) {
  // The cases sit on the edges of rounding. 1024 * 1024 - 1 is 1023.999 KiB, which is at least
  // 1023.5, so it is divided once more and prints as "1.0 MiB". UINT64_MAX becomes 2^64 as a
  // double, and six divisions by 1024 leave 16 in the last unit.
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
  // 1000 bytes in 3 ms split into 333 whole and 1 left over: 333 * 1000 + 1 * 1000 / 3 = 333333.
  // Without the remainder's share the result would be 333000.
  constexpr RateCase kCases[] = {
      {0, 100, 0},
      {4096, 100, 40960},
      {1000, 3, 333333},
      {12345, 0, 0},                   // no time has passed: no rate, no division by zero
      {UINT64_MAX, 1000, UINT64_MAX},  // would overflow as bytes * 1000
      {uint64_t{1} << 62, 2000, uint64_t{1} << 61},
  };
  for (const RateCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " in " << c.millis << " ms");
    EXPECT_EQ(BytesPerSecond(c.bytes, c.millis), c.per_second);
  }
}

struct ProgressCase {
  const char* name;
  ProgressFigures figures;
  const char* text;
};

TEST(FormatProgressTest, FilesBytesShareRateAndTimeLeft) {
  constexpr uint64_t kMiB = 1 << 20;
  // Midway, 2576980378 bytes remain at 891289600 a second: 2892 ms when rounded up, then 2900,
  // shown as "2.9 s". In the last case 2^63 bytes at 1 B/s need more milliseconds than 64 bits
  // hold, so the time is capped at UINT64_MAX ms, which is the 5124095576030 h 25 min expected.
  const ProgressCase kCases[] = {
      {"midway",
       {1234, 50000, 1288490189, 3 * 1288490189ull, 891289600},
       "1234/50000 files, 1.2 GiB of 3.6 GiB (33%), 850 MiB/s, 2.9 s left"},
      {"the time left is rounded up",
       {1, 2, 10 * kMiB, 10 * kMiB + 1, kMiB},
       "1/2 files, 10.0 MiB of 10.0 MiB (99%), 1.0 MiB/s, 0.1 s left"},
      {"minutes",
       {0, 9, 0, 300 * kMiB, kMiB},
       "0/9 files, 0 B of 300 MiB (0%), 1.0 MiB/s, 5 min 00 s left"},
      {"hours",
       {0, 1, 0, uint64_t{1} << 40, 100 * kMiB},
       "0/1 files, 0 B of 1.0 TiB (0%), 100 MiB/s, 2 h 54 min left"},
      {"no rate yet: no time left", {0, 3, 0, 4096, 0}, "0/3 files, 0 B of 4.0 KiB (0%), 0 B/s"},
      {"files that grew: at most 100% and nothing left",
       {2, 2, 9000, 8192, 9000},
       "2/2 files, 8.8 KiB of 8.0 KiB (100%), 8.8 KiB/s, 0.0 s left"},
      {"only empty files: the share is of the files",
       {1, 4, 0, 0, 0},
       "1/4 files, 0 B of 0 B (25%), 0 B/s"},
      {"nothing at all", {0, 0, 0, 0, 0}, "0/0 files, 0 B of 0 B (100%), 0 B/s"},
      {"a share of huge sizes does not overflow",
       {0, 1, UINT64_MAX / 2, UINT64_MAX, 1},
       "0/1 files, 8.0 EiB of 16.0 EiB (49%), 1 B/s, 5124095576030 h 25 min left"},
  };
  for (const ProgressCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatProgress(c.figures), c.text);
  }
}

struct DurationCase {
  uint64_t millis;
  const char* text;
};

TEST(FormatDurationTest, TenthsBelowTenSecondsThenWholeUnits) {
  // Pairs on both sides of each change of format show that time is cut, not rounded: 9999 ms stays
  // "9.9 s", and 59999 ms stays "59 s" instead of becoming a minute. There is no unit above hours,
  // so a day reads "24 h".
  constexpr DurationCase kCases[] = {
      {0, "0.0 s"},
      {99, "0.0 s"},
      {1999, "1.9 s"},
      {9999, "9.9 s"},
      {10000, "10 s"},
      {59999, "59 s"},
      {60000, "1 min 00 s"},
      {3599999, "59 min 59 s"},
      {3600000, "1 h 00 min"},
      {86400000 + 61000, "24 h 01 min"},
  };
  for (const DurationCase& c : kCases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(FormatDuration(c.millis), c.text);
  }
}

TEST(FormatListingTest, EntriesFound) {
  EXPECT_EQ(FormatListing(0), "0 entries found");
  EXPECT_EQ(FormatListing(1), "1 entry found");
  EXPECT_EQ(FormatListing(123456), "123456 entries found");
}

TEST(FormatRunSummaryTest, FilesBytesUnreadableAndTime) {
  EXPECT_EQ(FormatRunSummary(1234, 1288490189, 2, 61500),
            "1234 files recorded, 1.2 GiB, 2 entries could not be read, in 1 min 01 s");
  EXPECT_EQ(FormatRunSummary(1, 5, 1, 300),
            "1 file recorded, 5 B, 1 entry could not be read, in 0.3 s");
  EXPECT_EQ(FormatRunSummary(0, 0, 0, 0),
            "0 files recorded, 0 B, 0 entries could not be read, in 0.0 s");
}

// One call on the sink at a point of the fake clock.
struct Step {
  enum Call { kEntriesFound, kBegin, kBytesRead, kFileDone, kEnd };
  uint64_t at_millis;
  Call call;
  uint64_t count = 0;  // entries, files to read or bytes read
  uint64_t bytes = 0;  // for kBegin: the bytes to read
};

struct RedrawCase {
  const char* name;
  std::vector<Step> steps;
  // What Events should return: the text of each draw in order, then "" for the erase by End. The
  // list is empty when nothing was drawn, because Erase writes nothing unless the line is shown.
  std::vector<std::string> events;
};

TEST(ProgressLineTest, RedrawsAtMostOncePerIntervalAndErasesAtEnd) {
  // In the second case Begin at 1000 sets the first draw for 1100, and that draw sets the next for
  // 1200; the call at 1199 only counts. In the long listing the draw at 200 sets the next for 300,
  // and Begin at 250 keeps that time because a line is on the screen. The rate counts from Begin,
  // not from the listing: 1000 bytes in 50 ms is 20000 a second, or 19.5 KiB/s.
  const RedrawCase kCases[] = {
      {"a run shorter than the interval shows nothing",
       {{0, Step::kBegin, 3, 8192},
        {0, Step::kFileDone},
        {50, Step::kBytesRead, 4096},
        {99, Step::kFileDone},
        {99, Step::kEnd}},
       {}},
      {"first draw one interval after Begin, then one per interval",
       {{1000, Step::kBegin, 4, 16384},
        {1050, Step::kBytesRead, 4096},
        {1100, Step::kFileDone},
        {1150, Step::kBytesRead, 4096},
        {1199, Step::kFileDone},
        {1200, Step::kFileDone},
        {1210, Step::kEnd}},
       {"1/4 files, 4.0 KiB of 16.0 KiB (25%), 40.0 KiB/s, 0.3 s left",
        "3/4 files, 8.0 KiB of 16.0 KiB (50%), 40.0 KiB/s, 0.2 s left", ""}},
      {"bytes of one long file redraw without a finished file",
       {{0, Step::kBegin, 1, 3 << 20},
        {1000, Step::kBytesRead, 1 << 20},
        {1001, Step::kBytesRead, 1 << 20},
        {1100, Step::kBytesRead, 1 << 20},
        {1100, Step::kFileDone},
        {1100, Step::kEnd}},
       {"0/1 files, 1.0 MiB of 3.0 MiB (33%), 1.0 MiB/s, 2.0 s left",
        "0/1 files, 3.0 MiB of 3.0 MiB (100%), 2.7 MiB/s, 0.0 s left", ""}},
      {"a long pause gives one draw, not one per missed interval",
       {{0, Step::kBegin, 2, 0},
        {5000, Step::kFileDone},
        {5099, Step::kFileDone},
        {5100, Step::kEnd}},
       {"1/2 files, 0 B of 0 B (50%), 0 B/s", ""}},
      {"nothing after End",
       {{0, Step::kBegin, 2, 0},
        {100, Step::kFileDone},
        {150, Step::kEnd},
        {300, Step::kFileDone},
        {400, Step::kBytesRead, 1},
        {500, Step::kEnd}},
       {"1/2 files, 0 B of 0 B (50%), 0 B/s", ""}},
      {"a short listing shows nothing of itself",
       {{0, Step::kEntriesFound, 1},
        {99, Step::kEntriesFound, 2},
        {99, Step::kBegin, 3, 0},
        {150, Step::kFileDone},
        {198, Step::kFileDone},
        {199, Step::kFileDone},
        {199, Step::kEnd}},
       {"3/3 files, 0 B of 0 B (100%), 0 B/s", ""}},
      {"a long listing counts entries, then hashing takes its place",
       {{0, Step::kEntriesFound, 1},
        {50, Step::kEntriesFound, 2},
        {100, Step::kEntriesFound, 3},
        {150, Step::kEntriesFound, 4},
        {200, Step::kEntriesFound, 5},
        {250, Step::kBegin, 2, 1000},
        {260, Step::kBytesRead, 1000},
        {300, Step::kFileDone},
        {300, Step::kEnd}},
       {"3 entries found", "5 entries found",
        "1/2 files, 1000 B of 1000 B (100%), 19.5 KiB/s, 0.0 s left", ""}},
      {"the end of a listing with nothing to hash",
       {{0, Step::kEntriesFound, 1},
        {100, Step::kEntriesFound, 1},
        {120, Step::kBegin, 0, 0},
        {120, Step::kEnd}},
       {"1 entry found", ""}},
  };
  for (const RedrawCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    // Set before the line is built, because the constructor reads the clock too.
    fake_now = c.steps.front().at_millis;
    ProgressLine line(out.write_end(), &FakeClock);
    for (const Step& step : c.steps) {
      fake_now = step.at_millis;
      switch (step.call) {
        case Step::kEntriesFound:
          line.EntriesFound(step.count);
          break;
        case Step::kBegin:
          line.Begin(step.count, step.bytes);
          break;
        case Step::kBytesRead:
          line.BytesRead(step.count);
          break;
        case Step::kFileDone:
          line.FileDone(true);
          break;
        case Step::kEnd:
          line.End();
          break;
      }
    }
    // The line still exists here, but each case finishes with End, so its destructor has nothing
    // more to write.
    EXPECT_EQ(Events(Drain(out.read_end())), c.events);
  }
}

TEST(ProgressLineTest, RunSummaryStaysWithTheTimeSinceTheStart) {
  Pipe out;
  fake_now = 5000;
  ProgressLine line(out.write_end(), &FakeClock);
  // The clock moves on between construction and the first call, so that the summary shows which of
  // them it counts from: 7400 - 5000 gives "2.4 s".
  fake_now = 5100;
  line.EntriesFound(1);
  fake_now = 5200;
  line.Begin(2, 3000);
  line.BytesRead(1000);
  line.FileDone(true);
  fake_now = 5300;
  // This call makes the only draw, one interval after Begin. It comes before the second FileDone,
  // hence "1/2 files" beside the full byte count.
  line.BytesRead(2000);
  line.FileDone(false);
  line.End();
  fake_now = 7400;
  // The bytes outlive End, and the summary takes them from the line; both counts come from the
  // caller, whatever FileDone was told.
  line.ShowRunSummary(1, 1);
  EXPECT_EQ(Drain(out.read_end()),
            "\r1/2 files, 2.9 KiB of 2.9 KiB (100%), 29.3 KiB/s, 0.0 s left\x1b[K\r\x1b[K"
            "1 file recorded, 2.9 KiB, 1 entry could not be read, in 2.4 s\n");
}

// Log lines, replaced by "<severity:message>", so that the test can see
// exactly what surrounds them.
std::string MarkLogLines(const std::string& out) {
  // Time stamp and line number vary and match as digits, while severity and message are kept. The
  // newline is part of the match, so a log line cut short stays unmarked and fails the comparison.
  // The pattern contains this source file's name and has to change with it.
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
    // One interval after Begin, so this draws, and the first log line has something to erase.
    line.FileDone(true);
    LOG(WARNING) << "first";
    LOG(ERROR) << "second";  // nothing drawn since the first: no erase
    fake_now = 200;
    line.FileDone(true);
    line.End();
    LOG(INFO) << "after the end";  // the hook is gone with the line
  }
  // Read only after the block, when the swap has flushed standard error into the pipe and restored
  // it.
  written = Drain(out.read_end());
  EXPECT_EQ(MarkLogLines(written),
            "\r1/2 files, 0 B of 0 B (50%), 0 B/s\x1b[K"
            "\r\x1b[K"
            "<WARNING:first><ERROR:second>"
            "\r2/2 files, 0 B of 0 B (100%), 0 B/s\x1b[K"
            "\r\x1b[K"
            "<INFO:after the end>");
}

TEST(ProgressLineTest, DestroyedWithoutEndErasesAndUnhooks) {
  Pipe out;
  {
    StderrSwap swap(out.write_end());
    {
      // The inner scope ends the line's life while standard error still goes to the pipe, so the
      // log line that follows would show a hook left behind.
      ProgressLine line(out.write_end(), &FakeClock);
      fake_now = 0;
      line.Begin(1, 0);
      fake_now = 100;
      line.BytesRead(1);
    }
    // Written straight to the descriptor, past any buffer, so its place in the output proves that
    // the erase came from the destructor and not from the later log line.
    ASSERT_EQ(write(out.write_end(), "|", 1), 1);  // marks the end of the scope
    // A hook left pointing at the destroyed line would write (or crash) here.
    LOG(INFO) << "later";
  }
  EXPECT_EQ(MarkLogLines(Drain(out.read_end())),
            "\r0/1 files, 1 B of 0 B (0%), 10 B/s, 0.0 s left\x1b[K\r\x1b[K|<INFO:later>");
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
  // Both ends of the pair share one window size, so setting it on the master is what the line
  // reads from the slave. Zero columns stands for a terminal that does not tell its width.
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
      {0, "12/345 files, 1.0 MiB of 2.0 MiB (50%), 10.0 MiB/s, 0.1 s left"},
      {20, "12/345 files, 1.0 M"},
      {80, "12/345 files, 1.0 MiB of 2.0 MiB (50%), 10.0 MiB/s, 0.1 s left"},
  };
  for (const WidthCase& c : kCases) {
    SCOPED_TRACE(c.columns);
    Pty pty;
    pty.SetColumns(c.columns);
    ProgressLine line(pty.slave(), &FakeClock);
    fake_now = 0;
    line.Begin(345, 2 << 20);
    // At time 0 these calls only count; the single draw comes from BytesRead at 100 and already
    // shows all twelve.
    for (int i = 0; i < 12; ++i) line.FileDone(true);
    fake_now = 100;
    line.BytesRead(1 << 20);
    line.End();
    const std::vector<std::string> expected = {c.drawn, ""};
    // Only an erase has "\r" directly before the clear sequence, as a draw has text between them,
    // so this suffix marks the output of End.
    EXPECT_EQ(Events(ReadUntilEnd(pty.master(), "\r\x1b[K")), expected);
  }
}

TEST(MakeTerminalProgressTest, OnlyWhenStandardErrorIsATerminal) {
  Pipe pipe;
  Pty pty;
  {
    StderrSwap swap(pipe.write_end());
    EXPECT_EQ(MakeTerminalProgress(), nullptr);
  }
  {
    StderrSwap swap(pty.slave());
    // The object returned is destroyed within this statement, while the swap is still in place,
    // and it writes nothing because no call made it active.
    EXPECT_NE(MakeTerminalProgress(), nullptr);
  }
}

}  // namespace
}  // namespace payload
