// The reading of open files: the one-call read of small files, holes of
// sparse files handed on unread, byte ranges, and files that change while
// they are read.
#include "files/read_range.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files/child_process_test_util.h"
#include "files/mapped_read.h"
#include "files/safe_open.h"
#include "files/scoped_temp_dir.h"

namespace files {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

// Collects what a read hands on: the bytes (holes written out as zeros, up
// to a cap) and how many bytes came as holes.
class CollectingSink : public ReadSink {
 public:
  explicit CollectingSink(uint64_t keep_up_to = UINT64_MAX) : keep_up_to_(keep_up_to) {}
  void Bytes(const char* data, size_t size) override {
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, kReadChunkBytes);
    Keep(data, size);
    total_ += size;
    if (on_bytes) on_bytes();
  }
  void Zeros(uint64_t length) override {
    EXPECT_GT(length, 0u);
    zero_bytes_ += length;
    total_ += length;
    while (length > 0 && contents_.size() < keep_up_to_) {
      const uint64_t take = std::min<uint64_t>(length, keep_up_to_ - contents_.size());
      contents_.append(static_cast<size_t>(take), '\0');
      length -= take;
    }
  }
  const std::string& contents() const { return contents_; }
  uint64_t zero_bytes() const { return zero_bytes_; }
  uint64_t total() const { return total_; }
  std::function<void()> on_bytes;

 private:
  void Keep(const char* data, size_t size) {
    if (contents_.size() < keep_up_to_) {
      contents_.append(data, std::min<uint64_t>(size, keep_up_to_ - contents_.size()));
    }
  }
  const uint64_t keep_up_to_;
  std::string contents_;
  uint64_t zero_bytes_ = 0;
  uint64_t total_ = 0;
};

// Data written at an offset of a sparse file.
struct Extent {
  uint64_t offset;
  uint64_t length;
};

// Makes `name` of `size` bytes, all holes but `extents`, which hold a
// pattern that differs per extent. Returns whether it worked.
bool MakeSparse(const char* name, uint64_t size, const std::vector<Extent>& extents) {
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (size_t i = 0; i < extents.size() && ok; ++i) {
    std::string data = PatternBytes(static_cast<size_t>(extents[i].length));
    for (char& c : data) c = static_cast<char>(c + 1 + i);
    ok = pwrite(fd, data.data(), data.size(), static_cast<off_t>(extents[i].offset)) ==
         static_cast<ssize_t>(data.size());
  }
  return close(fd) == 0 && ok;
}

// The file as plain reads see it.
std::string PlainRead(const char* name) {
  std::string contents;
  EXPECT_TRUE(ReadTestFile(name, &contents));
  return contents;
}

class FileReadTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }
  ScopedTempDir temp_;
};

// Holes before, after and between data, data cut inside a block, holes
// smaller than a block, no data at all, and sizes around the 512 KiB of a
// level-1 subtree and the 64 MiB of a level-2 one: the sparse read hands on
// exactly what plain reads give, for a whole file and for ranges, from
// copies and from mappings.
TEST_F(FileReadTest, SparseFilesReadAsPlainReadsSeeThem) {
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<Extent> extents;
  };
  const Case cases[] = {
      {"hole first", 8 * kMiB, {{6 * kMiB, 2 * kMiB}}},
      {"hole last", 8 * kMiB, {{0, 3 * kMiB}}},
      {"data cut inside a block", 3 * kMiB + 77, {{kMiB + 100, 5000}, {3 * kMiB, 77}}},
      {"holes smaller than a block", 2 * kMiB, {{0, 4096 + 10}, {4096 + 1000, 1}, {8192 + 5, 3}}},
      {"all hole", 5 * kMiB, {}},
      {"all hole, small", 1000, {}},
      {"512 KiB - 1", 512 * kKiB - 1, {{100 * kKiB, 1}}},
      {"512 KiB", 512 * kKiB, {{512 * kKiB - 1, 1}}},
      {"512 KiB + 1", 512 * kKiB + 1, {{512 * kKiB, 1}}},
      {"64 MiB - 1", 64 * kMiB - 1, {{64 * kMiB - 4097, 4096}}},
      {"64 MiB", 64 * kMiB, {{kMiB, kMiB}, {64 * kMiB - 1, 1}}},
      {"64 MiB + 1", 64 * kMiB + 1, {{64 * kMiB, 1}, {10, 10}}},
  };
  uint64_t holes_seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(MakeSparse("s", c.size, c.extents));
    const std::string plain = PlainRead("s");
    ASSERT_EQ(plain.size(), c.size);
    for (const ChunkSource source : {ChunkSource::kCopiesOnly, ChunkSource::kMappingAllowed}) {
      SCOPED_TRACE(source == ChunkSource::kCopiesOnly ? "copies" : "mapping");
      OpenFile file;
      ASSERT_TRUE(OpenForReading(AT_FDCWD, "s", PseudoFiles::kRefused, kUnknownDevice, &file));
      CollectingSink whole;
      ReadReport report;
      std::vector<char> scratch;
      EXPECT_TRUE(ReadOpenFile(file, SIZE_MAX, source, &whole, &report, &scratch));
      EXPECT_TRUE(whole.contents() == plain);
      EXPECT_EQ(report.bytes_read, c.size);
      EXPECT_FALSE(report.changed_while_read);
      holes_seen += whole.zero_bytes();
      // Ranges that start and end in holes and in data.
      const uint64_t ranges[][2] = {
          {0, c.size}, {c.size / 3, c.size / 2}, {c.size - 1, 1}, {1, c.size - 2}};
      for (const auto& range : ranges) {
        CollectingSink part;
        uint64_t covered = 0;
        EXPECT_TRUE(ReadRange(file, range[0], range[1], source, &part, &covered, &scratch));
        EXPECT_EQ(covered, range[1]);
        EXPECT_TRUE(part.contents() == plain.substr(range[0], range[1])) << range[0];
      }
      // Past the end: the range is cut where the file ends.
      CollectingSink past;
      uint64_t covered = 0;
      EXPECT_FALSE(ReadRange(file, c.size - 1, 2, source, &past, &covered, &scratch));
      EXPECT_EQ(errno, ENODATA);
      EXPECT_EQ(covered, 1u);
    }
  }
  // The file system of the temporary directory may not tell holes; then
  // everything was read as data, which is right but proves nothing here.
  if (holes_seen == 0) std::printf("no holes reported by this file system\n");
}

// A 1 TiB file holding 1 MiB at an odd offset is read as what it holds:
// the data as bytes and the rest as holes, never read.
TEST_F(FileReadTest, AHugeSparseFileHandsOnItsHolesUnread) {
  constexpr uint64_t kTiB = kMiB * kMiB;
  constexpr uint64_t kOffset = uint64_t{333} * 1000 * 1000 * 1000 + 12345;
  if (!MakeSparse("huge", kTiB, {{kOffset, kMiB}})) GTEST_SKIP() << "no 1 TiB sparse file here";
  struct stat status;
  ASSERT_EQ(stat("huge", &status), 0);
  if (static_cast<uint64_t>(status.st_blocks) * 512 > 16 * kMiB) GTEST_SKIP() << "not sparse";
  OpenFile file;
  ASSERT_TRUE(OpenForReading(AT_FDCWD, "huge", PseudoFiles::kRefused, kUnknownDevice, &file));
  CollectingSink sink(0);
  std::string data;
  sink.on_bytes = [] {};
  ReadReport report;
  ASSERT_TRUE(ReadOpenFile(file, SIZE_MAX, ChunkSource::kMappingAllowed, &sink, &report, nullptr));
  EXPECT_EQ(report.bytes_read, kTiB);
  EXPECT_EQ(sink.total(), kTiB);
  // Only blocks that hold data are read: at most the data and its two
  // partial blocks.
  EXPECT_GE(sink.zero_bytes(), kTiB - kMiB - 2 * 4096);
  CollectingSink range;
  ASSERT_TRUE(
      ReadRange(file, kOffset - 3, kMiB + 6, ChunkSource::kCopiesOnly, &range, nullptr, nullptr));
  std::string expected = PatternBytes(kMiB);
  for (char& c : expected) c = static_cast<char>(c + 1);
  EXPECT_TRUE(range.contents() == std::string(3, '\0') + expected + std::string(3, '\0'));
}

// A sparse file cut short while its holes are handed on fails its read:
// the zeros past the new end were never the file's.
TEST_F(FileReadTest, ASparseFileCutShortWhileReadFailsItsRead) {
  for (const ChunkSource source : {ChunkSource::kCopiesOnly, ChunkSource::kMappingAllowed}) {
    ASSERT_TRUE(MakeSparse("s", 16 * kMiB, {{0, 64 * kKiB}, {15 * kMiB, 64 * kKiB}}));
    OpenFile file;
    ASSERT_TRUE(OpenForReading(AT_FDCWD, "s", PseudoFiles::kRefused, kUnknownDevice, &file));
    CollectingSink sink(0);
    bool cut = false;
    sink.on_bytes = [&] {
      if (!cut) cut = truncate("s", 8 * kMiB) == 0;
    };
    ReadReport report;
    EXPECT_FALSE(ReadOpenFile(file, SIZE_MAX, source, &sink, &report, nullptr));
    EXPECT_TRUE(cut);
    EXPECT_TRUE(report.changed_while_read);
  }
}

// Small files come whole in one read; one that is not what its size said
// is read on to its end.
TEST_F(FileReadTest, SmallFilesReadWholeAndEmptyOnes) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, kReadChunkBytes - 1,
                            kReadChunkBytes, kReadChunkBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string contents = PatternBytes(size);
    ASSERT_TRUE(WriteTestFile("f", contents));
    OpenFile file;
    ASSERT_TRUE(OpenForReading(AT_FDCWD, "f", PseudoFiles::kRefused, kUnknownDevice, &file));
    CollectingSink sink;
    ReadReport report;
    EXPECT_TRUE(ReadOpenFile(file, SIZE_MAX, ChunkSource::kCopiesOnly, &sink, &report, nullptr));
    EXPECT_TRUE(sink.contents() == contents);
    EXPECT_EQ(report.bytes_read, size);
    // Grown after it was opened: the reads go on to the new end.
    ASSERT_TRUE(WriteTestFile("f", contents + "tail"));
    CollectingSink grown;
    EXPECT_TRUE(ReadOpenFile(file, SIZE_MAX, ChunkSource::kCopiesOnly, &grown, &report, nullptr));
    EXPECT_TRUE(grown.contents() == contents + "tail");
    EXPECT_TRUE(report.changed_while_read);
  }
}

constexpr ChunkSource kSources[] = {ChunkSource::kCopiesOnly, ChunkSource::kMappingAllowed};

const char* SourceName(ChunkSource source) {
  return source == ChunkSource::kCopiesOnly ? "copies" : "mapping";
}

// Bytes a sink was handed as bytes, not as holes: what was read.
uint64_t BytesRead(const CollectingSink& sink) { return sink.total() - sink.zero_bytes(); }

// A file truncated up to 1 TiB after its first chunk was handed on has
// grown by a hole: reading on to its new end must skip that hole as the
// first read skips holes, not read a terabyte of zeros. (Should the read
// go through the hole, the sink cuts the file back after 64 MiB, so that
// the test fails instead of running for hours.)
TEST_F(FileReadTest, AFileGrownByAHugeHoleWhileReadIsReadOnWithoutReadingTheHole) {
  constexpr uint64_t kTiB = kMiB * kMiB;
  constexpr uint64_t kSize = 2 * kMiB + 5;
  constexpr uint64_t kRunaway = 64 * kMiB;
  for (const ChunkSource source : kSources) {
    SCOPED_TRACE(SourceName(source));
    ASSERT_TRUE(WriteTestFile("f", PatternBytes(kSize)));
    const int writer = open("f", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    OpenFile file;
    ASSERT_TRUE(OpenForReading(AT_FDCWD, "f", PseudoFiles::kRefused, kUnknownDevice, &file));
    CollectingSink sink(kSize);
    bool grown = false;
    bool cut_back = false;
    sink.on_bytes = [&] {
      if (!grown) grown = ftruncate(writer, static_cast<off_t>(kTiB)) == 0;
      if (BytesRead(sink) > kRunaway && !cut_back) {
        cut_back = ftruncate(writer, static_cast<off_t>(kSize)) == 0;
      }
    };
    ReadReport report;
    const bool whole = ReadOpenFile(file, SIZE_MAX, source, &sink, &report, nullptr);
    close(writer);
    if (!grown) GTEST_SKIP() << "no 1 TiB sparse file here";
    EXPECT_FALSE(cut_back) << "read through the hole";
    // The data and the rest of its last block, which holds the end.
    EXPECT_LE(BytesRead(sink), kSize + 4096);
    EXPECT_TRUE(whole);
    EXPECT_EQ(report.bytes_read, kTiB);
    EXPECT_TRUE(report.changed_while_read);
    EXPECT_TRUE(sink.contents() == PatternBytes(kSize));
  }
}

// A file that grows by as much as is read of it, for as long as it is
// read, is read on in a bounded number of rounds and then taken as read,
// with the change reported. (Past 64 MiB the sink stops growing it, so
// that a read without a bound fails instead of running until the disk is
// full.)
TEST_F(FileReadTest, AFileThatKeepsGrowingWhileReadIsReadInBoundedRounds) {
  constexpr uint64_t kSize = 2 * kMiB;
  constexpr uint64_t kRunaway = 64 * kMiB;
  const std::string chunk = PatternBytes(kReadChunkBytes);
  for (const ChunkSource source : kSources) {
    SCOPED_TRACE(SourceName(source));
    ASSERT_TRUE(WriteTestFile("f", PatternBytes(kSize)));
    const int writer = open("f", O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    OpenFile file;
    ASSERT_TRUE(OpenForReading(AT_FDCWD, "f", PseudoFiles::kRefused, kUnknownDevice, &file));
    CollectingSink sink(0);
    uint64_t appended = 0;
    sink.on_bytes = [&] {
      if (appended < kRunaway &&
          write(writer, chunk.data(), chunk.size()) == ssize_t{kReadChunkBytes}) {
        appended += kReadChunkBytes;
      }
    };
    ReadReport report;
    EXPECT_TRUE(ReadOpenFile(file, SIZE_MAX, source, &sink, &report, nullptr));
    close(writer);
    EXPECT_LT(appended, kRunaway);
    EXPECT_GT(report.bytes_read, kSize);
    // Each round reads what the one before it appended: a few times the
    // first read, far below what the sink would append.
    EXPECT_LE(report.bytes_read, 8 * kSize);
    EXPECT_EQ(report.bytes_read, sink.total());
    EXPECT_TRUE(report.changed_while_read);
  }
}

// How a sink changes the file it reads, after the chunk numbered `at`.
enum class Change { kCutEarly, kCutInTheLastPage, kCutAfterTheLastByte, kGrown, kRewritten };

// The same file changed the same way under a read of copies and under a
// mapped read gives the same outcome: cut short, the read fails with EIO
// (the mapping may fault where the copies come up short, or not fault at
// all when the cut is inside the last page); grown or rewritten in place,
// it is read through and reported changed.
TEST_F(FileReadTest, CopiesAndMappingsAgreeOnAFileChangedWhileRead) {
  constexpr uint64_t kSize = 6 * kMiB + 5;
  constexpr uint64_t kLastChunk = (kSize + kReadChunkBytes - 1) / kReadChunkBytes;
  struct Case {
    const char* name;
    Change change;
    uint64_t at_chunk;
    bool whole;
    uint64_t bytes_read;  // 0: not checked (where the read stops differs).
  };
  constexpr Case kCases[] = {
      {"cut early", Change::kCutEarly, 1, false, 0},
      {"cut in the last page", Change::kCutInTheLastPage, 1, false, 0},
      {"cut after the last byte", Change::kCutAfterTheLastByte, kLastChunk, false, kSize},
      {"grown", Change::kGrown, 1, true, kSize + 7},
      {"rewritten in place", Change::kRewritten, 1, true, kSize},
  };
  ASSERT_TRUE(InstallMappedReadGuard());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int errors[2] = {};
    for (const ChunkSource source : kSources) {
      SCOPED_TRACE(SourceName(source));
      ASSERT_TRUE(WriteTestFile("f", PatternBytes(kSize)));
      const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, "f", past, 0), 0);
      OpenFile file;
      ASSERT_TRUE(OpenForReading(AT_FDCWD, "f", PseudoFiles::kRefused, kUnknownDevice, &file));
      CollectingSink sink(0);
      uint64_t chunks = 0;
      bool changed = false;
      sink.on_bytes = [&] {
        if (++chunks != c.at_chunk) return;
        switch (c.change) {
          case Change::kCutEarly:
            changed = truncate("f", 100 * kKiB) == 0;
            break;
          case Change::kCutInTheLastPage:
          case Change::kCutAfterTheLastByte:
            changed = truncate("f", kSize - 2) == 0;
            break;
          case Change::kGrown:
            changed = truncate("f", kSize + 7) == 0;
            break;
          case Change::kRewritten: {
            const int fd = open("f", O_WRONLY | O_CLOEXEC);
            changed = fd >= 0 && pwrite(fd, "!", 1, 0) == 1;
            if (fd >= 0) close(fd);
            break;
          }
        }
      };
      ReadReport report;
      errno = 0;
      EXPECT_EQ(ReadOpenFile(file, SIZE_MAX, source, &sink, &report, nullptr), c.whole);
      errors[source == ChunkSource::kCopiesOnly ? 0 : 1] = c.whole ? 0 : errno;
      ASSERT_TRUE(changed);
      EXPECT_TRUE(report.changed_while_read);
      EXPECT_EQ(report.bytes_read, sink.total());
      if (c.bytes_read != 0) {
        EXPECT_EQ(report.bytes_read, c.bytes_read);
      }
    }
    if (!c.whole) {
      EXPECT_EQ(errors[0], EIO) << strerror(errors[0]);
      EXPECT_EQ(errors[1], EIO) << strerror(errors[1]);
    }
  }
}

// A range whose last bytes came from a mapping or as holes is held against
// the file's size at its end: bytes the file lost meanwhile read as zeros
// there, without a fault or a short read, and must fail the range.
TEST_F(FileReadTest, ARangeOfAFileCutShortUnderItFails) {
  struct Case {
    const char* name;
    bool sparse;
    ChunkSource source;
    int error;
  };
  constexpr Case kCases[] = {
      // The holes after the cut are handed on as zeros all the same.
      {"holes, copies", true, ChunkSource::kCopiesOnly, EIO},
      {"holes, mapping", true, ChunkSource::kMappingAllowed, EIO},
      // Cut inside the last page of the range's window: no fault.
      {"data, mapping", false, ChunkSource::kMappingAllowed, EIO},
      // Copies come up short.
      {"data, copies", false, ChunkSource::kCopiesOnly, ENODATA},
  };
  constexpr uint64_t kRange = 4 * kMiB;
  ASSERT_TRUE(InstallMappedReadGuard());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.sparse) {
      ASSERT_TRUE(MakeSparse("f", 16 * kMiB, {{0, 64 * kKiB}, {15 * kMiB, 64 * kKiB}}));
    } else {
      ASSERT_TRUE(WriteTestFile("f", PatternBytes(8 * kMiB)));
    }
    OpenFile file;
    ASSERT_TRUE(OpenForReading(AT_FDCWD, "f", PseudoFiles::kRefused, kUnknownDevice, &file));
    CollectingSink sink(0);
    bool cut = false;
    sink.on_bytes = [&] {
      if (!cut) cut = truncate("f", c.sparse ? 2 * kMiB : kRange - 2) == 0;
    };
    uint64_t covered = 0;
    errno = 0;
    EXPECT_FALSE(ReadRange(file, 0, kRange, c.source, &sink, &covered, nullptr));
    EXPECT_EQ(errno, c.error) << strerror(errno);
    EXPECT_TRUE(cut);
    EXPECT_EQ(covered, sink.total());
  }
}

}  // namespace
}  // namespace files
