#include "hashing/hash_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hashing/piece_hasher.h"
#include "hashing/tree_hasher.h"

namespace payload {
namespace {

// The bytes of an imaginary file: seeded by the file's number, so every
// byte can be made again from its position alone. Runs of zeros stand for
// holes where `holes` says so.
struct FakeFile {
  uint64_t size = 0;
  uint64_t seed = 0;
  uint64_t hole_from = 0;  // [hole_from, hole_to) reads as zeros.
  uint64_t hole_to = 0;
};

char ByteAt(const FakeFile& file, uint64_t position) {
  if (position >= file.hole_from && position < file.hole_to) return 0;
  return static_cast<char>((position * 131 + file.seed * 7 + (position >> 12)) % 251 + 1);
}

// Hands the range [from, to) of `file` to `hasher` in chunks of at most
// `chunk` bytes, holes as zero runs.
template <typename Hasher>
void Feed(const FakeFile& file, uint64_t from, uint64_t to, size_t chunk, Hasher* hasher) {
  std::string bytes;
  for (uint64_t at = from; at < to;) {
    if (at >= file.hole_from && at < file.hole_to) {
      const uint64_t end = std::min(to, file.hole_to);
      hasher->UpdateZeros(end - at);
      at = end;
      continue;
    }
    uint64_t end = std::min<uint64_t>(to, at + chunk);
    if (at < file.hole_from) end = std::min(end, file.hole_from);
    bytes.resize(static_cast<size_t>(end - at));
    for (uint64_t i = at; i < end; ++i) bytes[static_cast<size_t>(i - at)] = ByteAt(file, i);
    hasher->Update(bytes.data(), bytes.size());
    at = end;
  }
}

std::string StreamRoot(const FakeFile& file) {
  TreeHasher hasher;
  Feed(file, 0, file.size, 1 << 20, &hasher);
  return hasher.Finish();
}

// Cuts `file` into pieces as the engine would and joins their digests.
std::string PieceRoot(const FakeFile& file, size_t chunk) {
  std::vector<UnitResult> pieces;
  for (uint64_t offset = 0; offset < file.size; offset += kPieceBytes) {
    PieceHasher hasher;
    Feed(file, offset, std::min(file.size, offset + kPieceBytes), chunk, &hasher);
    UnitResult piece;
    piece.status = UnitResult::Status::kHashed;
    hasher.Finish(&piece.digests);
    pieces.push_back(std::move(piece));
  }
  std::vector<const UnitResult*> joined;
  for (const UnitResult& piece : pieces) joined.push_back(&piece);
  return JoinPieces(joined);
}

TEST(PieceHasherTest, JoinedPiecesGiveTheRootOfOnePass) {
  constexpr uint64_t P = kPieceBytes;
  struct Case {
    const char* name;
    FakeFile file;
  };
  const Case kCases[] = {
      {"two pieces and a byte", {2 * P + 1, 1}},
      {"a piece short of a block", {3 * P - 1, 2}},
      {"whole pieces", {3 * P, 3}},
      {"a last leaf of one byte", {3 * P + 1, 4}},
      {"a last full leaf", {3 * P + kBlockSize, 5}},
      {"two last leaves", {3 * P + kBlockSize + 1, 6}},
      {"a last whole group", {3 * P + kSubtreeBytes, 7}},
      {"a last group and a byte", {3 * P + kSubtreeBytes + 1, 8}},
      {"127 leaves in the last group", {3 * P + 127 * kBlockSize, 9}},
      {"a hole across pieces", {5 * P + 77, 10, P - 5000, 3 * P + 12345}},
      {"a hole at the end", {4 * P + 3, 11, 2 * P + 1, 4 * P + 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string expected = StreamRoot(c.file);
    for (size_t chunk : {size_t{65536}, size_t{4097}, size_t{1} << 22}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(PieceRoot(c.file, chunk), expected);
    }
  }
}

TEST(HashEngineTest, PiecesOnlyForLargeFilesThatAreNotMostlyHoles) {
  struct Case {
    PlannedFile file;
    bool splits;
  };
  const Case kCases[] = {
      {{0, 0}, false},
      {{2 * kPieceBytes, 2 * kPieceBytes}, false},
      {{2 * kPieceBytes + 1, 2 * kPieceBytes + 4096}, true},
      {{uint64_t{1} << 40, uint64_t{1} << 20}, false},  // a sparse terabyte
      {{uint64_t{1} << 40, uint64_t{1} << 39}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file.size);
    EXPECT_EQ(SplitsIntoPieces(c.file), c.splits);
  }
}

// Does units from the fake files, with a random pause now and then so
// that units finish out of order; can be told to fail units.
class FakeUnitHasher : public UnitHasher {
 public:
  FakeUnitHasher(const std::vector<FakeFile>& files, std::atomic<int>* live, uint64_t seed)
      : files_(files), live_(live), random_(seed) {
    live_->fetch_add(1);
  }
  ~FakeUnitHasher() override { live_->fetch_sub(1); }

  UnitResult Hash(const WorkUnit& unit, const std::function<void(uint64_t)>& bytes_read) override {
    if (random_() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random_() % 300));
    const FakeFile& file = files_[unit.file];
    UnitResult result;
    // Files of seed 0 cannot be read; seed 1 changes under the pieces.
    if (file.seed == 0) {
      result.error = 13;
      return result;
    }
    if (unit.whole) {
      result.status = UnitResult::Status::kHashed;
      result.root = StreamRoot(file);
      bytes_read(file.size);
      return result;
    }
    if (file.seed == 1 && unit.offset != 0) {
      result.status = UnitResult::Status::kChanged;
      return result;
    }
    PieceHasher hasher;
    Feed(file, unit.offset, unit.offset + unit.length, 65536, &hasher);
    hasher.Finish(&result.digests);
    result.status = UnitResult::Status::kHashed;
    bytes_read(unit.length);
    return result;
  }

 private:
  const std::vector<FakeFile>& files_;
  std::atomic<int>* live_;
  std::mt19937_64 random_;
};

TEST(HashEngineTest, OutcomesInFileOrderWhateverTheThreads) {
  std::vector<FakeFile> files;
  std::mt19937_64 sizes(42);
  for (int i = 0; i < 400; ++i) {
    FakeFile file;
    file.seed = 2 + static_cast<uint64_t>(i);
    file.size = sizes() % (3 * kBlockSize);
    if (i % 97 == 5) file.size = 2 * kPieceBytes + 1 + sizes() % (3 * kPieceBytes);
    if (i % 50 == 7) file.seed = 0;                            // unreadable
    if (i == 201) file = {3 * kPieceBytes + 9, 1};             // changes under its pieces
    files.push_back(file);
  }
  std::vector<PlannedFile> planned;
  uint64_t expected_bytes = 0;
  for (const FakeFile& file : files) {
    planned.push_back({file.size, file.size});
    if (file.seed >= 2) expected_bytes += file.size;
  }

  for (unsigned jobs : {1u, 2u, 8u}) {
    SCOPED_TRACE(jobs);
    std::atomic<int> live{0};
    std::atomic<uint64_t> seeds{jobs};
    size_t next = 0;
    uint64_t bytes = 0;
    HashFiles(
        planned, jobs,
        [&] { return std::make_unique<FakeUnitHasher>(files, &live, seeds.fetch_add(1)); },
        [&bytes](uint64_t more) { bytes += more; },
        [&](size_t file, FileOutcome&& outcome) {
          ASSERT_EQ(file, next);
          ++next;
          const FakeFile& fake = files[file];
          if (fake.seed == 0) {
            EXPECT_EQ(outcome.status, FileOutcome::Status::kUnreadable);
            EXPECT_EQ(outcome.error, 13);
          } else if (fake.seed == 1) {
            EXPECT_EQ(outcome.status, FileOutcome::Status::kReadAgain);
          } else {
            ASSERT_EQ(outcome.status, FileOutcome::Status::kHashed) << file;
            EXPECT_EQ(outcome.root, StreamRoot(fake)) << file;
          }
        });
    EXPECT_EQ(next, files.size());
    // The first piece of the file read again was counted as it was hashed.
    EXPECT_EQ(bytes, expected_bytes + kPieceBytes);
    EXPECT_EQ(live.load(), 0);  // Every worker's hasher is gone.
  }
}

TEST(HashEngineTest, NoFilesNoOutcomes) {
  std::atomic<int> live{0};
  std::vector<FakeFile> none;
  int calls = 0;
  HashFiles({}, 4, [&] { return std::make_unique<FakeUnitHasher>(none, &live, 1); }, nullptr,
            [&calls](size_t, FileOutcome&&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(live.load(), 0);
}

// Many more units than the ring holds, with a consumer slower than the
// workers: every outcome still arrives once, in order.
TEST(HashEngineTest, WorkersWaitForASlowConsumer) {
  std::vector<FakeFile> files(5000);
  for (size_t i = 0; i < files.size(); ++i) files[i] = {i % 7, 2 + i};
  std::vector<PlannedFile> planned;
  for (const FakeFile& file : files) planned.push_back({file.size, file.size});
  std::atomic<int> live{0};
  size_t next = 0;
  HashFiles(
      planned, 6, [&] { return std::make_unique<FakeUnitHasher>(files, &live, 9); }, nullptr,
      [&](size_t file, FileOutcome&& outcome) {
        ASSERT_EQ(file, next++);
        EXPECT_EQ(outcome.root, StreamRoot(files[file]));
        if (file % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
  EXPECT_EQ(next, files.size());
}

}  // namespace
}  // namespace payload
