// Reading parts of one file in place from one mapping of all of it: the
// same bytes as copies on a table of sizes and ranges, a file cut short or
// grown under the mapping, several threads reading their parts at once
// (run under ThreadSanitizer too), and the mapping made once for all.
#include "files/shared_mapping.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "files/mapped_read.h"
#include "files/read_range.h"
#include "files/safe_open.h"
#include "files/scoped_temp_dir.h"

namespace files {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kPage = 4096;

// Keeps what a read hands on, holes written out as zeros, and counts the
// bytes that came straight from `mapped`.
class KeepingSink : public ReadSink {
 public:
  explicit KeepingSink(MappedFile mapped = MappedFile()) : mapped_(mapped) {}
  void Bytes(const char* data, size_t size) override {
    if (mapped_.data != nullptr && data >= mapped_.data && data < mapped_.data + mapped_.length) {
      in_place += size;
    }
    kept.append(data, size);
    ++chunks;
    if (on_chunk) on_chunk(chunks);
  }
  void Zeros(uint64_t length) override {
    zeros += length;
    kept.append(static_cast<size_t>(length), '\0');
  }
  std::string kept;
  uint64_t in_place = 0;
  uint64_t zeros = 0;
  int chunks = 0;
  std::function<void(int)> on_chunk;

 private:
  const MappedFile mapped_;
};

class SharedMappingTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary directory";
    ASSERT_TRUE(InstallMappedReadGuard());
  }
  // Opens `name` into *file.
  static bool Open(const char* name, OpenFile* file) {
    return OpenForReading(AT_FDCWD, name, PseudoFiles::kRefused, kUnknownDevice, file);
  }
  ScopedTempDir temp_;
};

// Every range reads in place the bytes copies read, holes as holes; what
// starts off a page is copied, and so is every range when nothing could be
// mapped.
TEST_F(SharedMappingTest, ReadsInPlaceWhatCopiesRead) {
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t offset;
    uint64_t length;
    bool hole;      // The file's second MiB is a hole.
    bool unmapped;  // The mapping is empty.
    bool in_place;  // Every byte but the holes comes from the mapping.
  };
  constexpr Case kCases[] = {
      {"one page", kPage, 0, kPage, false, false, true},
      {"a short last page", kPage + 3, 0, kPage + 3, false, false, true},
      {"across a window", 9 * kMiB + 1, 2 * kMiB, 4 * kMiB + 5, false, false, true},
      {"the tail of a file", 9 * kMiB + 1, 8 * kMiB, kMiB + 1, false, false, true},
      {"off a page", 2 * kMiB, 3, kMiB, false, false, false},
      {"a hole inside", 6 * kMiB, 0, 6 * kMiB, true, false, true},
      {"nothing mapped", 2 * kMiB, 0, 2 * kMiB, false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string contents = PatternBytes(static_cast<size_t>(c.size));
    ASSERT_TRUE(WriteTestFile("f", contents));
    if (c.hole) {
      const int fd = open("f", O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, kMiB, kMiB), 0)
          << strerror(errno);
      close(fd);
      contents.replace(kMiB, kMiB, kMiB, '\0');
    }
    OpenFile file;
    ASSERT_TRUE(Open("f", &file));
    SharedMapping mapping;
    const MappedFile mapped = mapping.Get(file.fd(), c.unmapped ? 0 : c.size);
    ASSERT_EQ(mapped.data == nullptr, c.unmapped);

    KeepingSink copies;
    uint64_t copies_covered = 0;
    ASSERT_TRUE(ReadRange(file, c.offset, c.length, ChunkSource::kCopiesOnly, &copies,
                          &copies_covered, nullptr));
    KeepingSink in_place(mapped);
    uint64_t covered = 0;
    ASSERT_TRUE(ReadRangeInPlace(file, mapped, c.offset, c.length, &in_place, &covered, nullptr));
    EXPECT_EQ(covered, copies_covered);
    EXPECT_TRUE(in_place.kept == copies.kept);
    EXPECT_TRUE(in_place.kept == contents.substr(c.offset, c.length));
    EXPECT_EQ(in_place.zeros, copies.zeros);
    EXPECT_EQ(in_place.in_place, c.in_place ? c.length - in_place.zeros : 0);
  }
}

// A file cut short under the mapping fails the read with EIO, a fault in
// the run being handed on absorbed on the reading thread; one cut inside
// the last page, where the lost bytes read as zeros, fails it all the same;
// one grown meanwhile leaves the range whole.
TEST_F(SharedMappingTest, AFileCutShortUnderTheMappingFailsTheRead) {
  constexpr uint64_t kSize = 9 * kMiB + 5;
  struct Case {
    const char* name;
    off_t new_size;
    bool whole;
    uint64_t faults;
  };
  constexpr Case kCases[] = {
      {"cut inside the first window", 100 << 10, false, 1},
      {"cut inside the second window", (5 << 20) + 3, false, 1},
      {"cut in the last page", static_cast<off_t>(kSize - 2), false, 0},
      {"grown", static_cast<off_t>(kSize + 7), true, 0},
  };
  const std::string contents = PatternBytes(kSize);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteTestFile("f", contents));
    OpenFile file;
    ASSERT_TRUE(Open("f", &file));
    SharedMapping mapping;
    const MappedFile mapped = mapping.Get(file.fd(), kSize);
    ASSERT_NE(mapped.data, nullptr);
    KeepingSink sink(mapped);
    bool changed = false;
    sink.on_chunk = [&](int chunk) {
      if (chunk == 1) changed = truncate("f", c.new_size) == 0;
    };
    const uint64_t faults_before = AbsorbedBusFaultsForTesting();
    errno = 0;
    EXPECT_EQ(ReadRangeInPlace(file, mapped, 0, kSize, &sink, nullptr, nullptr), c.whole);
    if (!c.whole) {
      EXPECT_EQ(errno, EIO) << strerror(errno);
    }
    ASSERT_TRUE(changed);
    EXPECT_EQ(AbsorbedBusFaultsForTesting() - faults_before, c.faults);
    EXPECT_GT(sink.in_place, 0u);
    // Whatever came before the cut is the file's.
    const size_t within = std::min<size_t>(sink.kept.size(), static_cast<size_t>(c.new_size));
    EXPECT_TRUE(sink.kept.compare(0, within, contents, 0, within) == 0);
  }
}

// Threads read their own pieces of one file from one mapping at once; the
// one reading the last piece cuts the file inside it: only that read fails,
// its fault absorbed on its own thread, and every other piece is whole.
TEST_F(SharedMappingTest, ThreadsReadTheirPiecesOfOneMappingAtOnce) {
  constexpr int kPieces = 8;
  constexpr uint64_t kPieceBytes = kMiB + kPage;
  constexpr uint64_t kSize = kPieces * kPieceBytes - 7;
  const std::string contents = PatternBytes(kSize);
  ASSERT_TRUE(WriteTestFile("f", contents));
  SharedMapping mapping;
  struct Result {
    bool whole = false;
    int error = 0;
    uint64_t faults = 0;
    uint64_t in_place = 0;
    bool bytes_match = false;
  };
  std::vector<Result> results(kPieces);
  std::vector<std::thread> readers;
  for (int i = 0; i < kPieces; ++i) {
    readers.emplace_back([&, i] {
      OpenFile file;
      if (!Open("f", &file)) return;
      const MappedFile mapped = mapping.Get(file.fd(), kSize);
      const uint64_t offset = static_cast<uint64_t>(i) * kPieceBytes;
      const uint64_t length = std::min(kPieceBytes, kSize - offset);
      const bool cuts = i == kPieces - 1;
      KeepingSink sink(mapped);
      sink.on_chunk = [&](int chunk) {
        if (cuts && chunk == 1) {
          EXPECT_EQ(truncate("f", static_cast<off_t>(offset + kPage)), 0);
        }
      };
      Result& result = results[static_cast<size_t>(i)];
      const uint64_t before = AbsorbedBusFaultsForTesting();
      errno = 0;
      result.whole = ReadRangeInPlace(file, mapped, offset, length, &sink, nullptr, nullptr);
      result.error = errno;
      result.faults = AbsorbedBusFaultsForTesting() - before;
      result.in_place = sink.in_place;
      result.bytes_match = sink.kept == contents.substr(offset, length);
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int i = 0; i < kPieces; ++i) {
    SCOPED_TRACE("piece " + std::to_string(i));
    const Result& result = results[static_cast<size_t>(i)];
    const bool cut = i == kPieces - 1;
    EXPECT_EQ(result.whole, !cut);
    EXPECT_EQ(result.faults, cut ? 1u : 0u);
    EXPECT_GT(result.in_place, 0u);
    if (cut) {
      EXPECT_EQ(result.error, EIO) << strerror(result.error);
    } else {
      EXPECT_TRUE(result.bytes_match);
    }
  }
}

// The first call maps, for every caller after it whatever they pass; an
// empty file maps nothing, and neither does a mapping once unmapped.
TEST_F(SharedMappingTest, MapsOnceForEveryCaller) {
  ASSERT_TRUE(WriteTestFile("a", PatternBytes(2 * kPage)));
  ASSERT_TRUE(WriteTestFile("b", PatternBytes(kPage)));
  OpenFile a;
  OpenFile b;
  ASSERT_TRUE(Open("a", &a));
  ASSERT_TRUE(Open("b", &b));
  SharedMapping mapping;
  const MappedFile first = mapping.Get(a.fd(), 2 * kPage);
  ASSERT_NE(first.data, nullptr);
  EXPECT_EQ(first.length, 2 * kPage);
  EXPECT_EQ(std::memcmp(first.data, PatternBytes(2 * kPage).data(), 2 * kPage), 0);
  const MappedFile again = mapping.Get(b.fd(), kPage);
  EXPECT_EQ(again.data, first.data);
  EXPECT_EQ(again.length, first.length);
  mapping.Unmap();
  EXPECT_EQ(mapping.Get(a.fd(), 2 * kPage).data, nullptr);

  SharedMapping empty;
  EXPECT_EQ(empty.Get(a.fd(), 0).data, nullptr);
  EXPECT_EQ(empty.Get(a.fd(), 2 * kPage).data, nullptr) << "tried once, not again";
}

}  // namespace
}  // namespace files
