// SpillFrom: what a pipe gives is held in an unnamed file, read back whole;
// more than allowed is told as such, and a read that fails as such.
#include "files/spill_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "files/scoped_fd.h"

namespace files {
namespace {

// Reads at offset 0 with pread, since the writes left the descriptor's own offset at the end. A
// short or failed read gives "<short>", which no text of the letters a to w can equal.
std::string ReadBack(int fd, uint64_t size) {
  std::string text(size, '\0');
  const ssize_t got = pread(fd, text.data(), text.size(), 0);
  return got == static_cast<ssize_t>(size) ? text : "<short>";
}

TEST(SpillFromTest, HoldsWhatAPipeGaveOrSaysWhyNot) {
  struct Case {
    const char* name;
    size_t bytes;
    uint64_t max_bytes;
    SpillOutcome outcome;
  };
  // The limit is inclusive: 10 bytes of 10 pass, 11 do not. 300000 bytes need at least five reads
  // of 65536.
  constexpr Case kCases[] = {
      {"nothing", 0, 10, SpillOutcome::kDone},
      {"a few bytes", 5, 10, SpillOutcome::kDone},
      {"exactly the limit", 10, 10, SpillOutcome::kDone},
      {"one byte too many", 11, 10, SpillOutcome::kTooLong},
      {"several chunks", 300000, 1 << 20, SpillOutcome::kDone},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text(c.bytes, 'x');
    // A period of 23 does not divide the 65536-byte chunk, so chunks swapped or repeated would
    // show.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // The whole text is written before anything reads, so the pipe must hold it all or the write
    // would block forever.
    ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(std::min<size_t>(c.bytes, 1 << 19)));
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Without this close the read loop would never see the end.
    close(ends[1]);
    int spill = -1;
    uint64_t size = 0;
    EXPECT_EQ(SpillFrom(ends[0], c.max_bytes, &spill, &size), c.outcome);
    close(ends[0]);
    if (c.outcome == SpillOutcome::kDone) {
      ASSERT_GE(spill, 0);
      EXPECT_EQ(size, c.bytes);
      EXPECT_EQ(ReadBack(spill, size), text);
      close(spill);
    } else {
      EXPECT_EQ(spill, -1);
    }
  }
  int spill = -1;
  uint64_t size = 0;
  const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  // A directory opens but cannot be read; errno must outlast the closing of the spill file.
  EXPECT_EQ(SpillFrom(directory, 10, &spill, &size), SpillOutcome::kReadFailed);
  EXPECT_EQ(errno, EISDIR);
  close(directory);
}

}  // namespace
}  // namespace files
