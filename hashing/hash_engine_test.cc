/*
 * Runs the engine over made-up files and compares each outcome with the root one streaming pass
 * gives. A table checks the splitting rule on its own; the other tests call HashFiles with a
 * factory of FakeUnitHasher, whose seeds choose between success, an unreadable file and a file
 * that changes. The callbacks run on the calling thread and so count in plain variables, while
 * what the workers touch is either atomic or only read. HashFiles joins its workers before it
 * returns, so the locals captured by reference outlive them and can be checked straight
 * afterwards.
 */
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

#include "hashing/fake_file_for_testing.h"
#include "hashing/piece_hasher.h"

namespace payload {
namespace {

using testing_files::Feed;
using testing_files::FakeFile;
using testing_files::StreamRoot;

TEST(HashEngineTest, PiecesOnlyForLargeFilesThatAreNotMostlyHoles) {
  struct Case {
    PlannedFile file;
    bool splits;
  };
  // Both limits are tested at their edge: exactly two pieces stay whole and one byte more splits,
  // while 2^39 bytes allocated of 2^40 is exactly half and still splits.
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
    // Each hasher owns its generator, so the draws need no lock.
    if (random_() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random_() % 300));
    const FakeFile& file = files_[unit.file];
    UnitResult result;
    // Files of seed 0 cannot be read; seed 1 changes under the pieces.
    if (file.seed == 0) {
      // The status is left at its default, kUnreadable; only the error has to be set.
      result.error = 13;
      return result;
    }
    if (unit.whole) {
      result.status = UnitResult::Status::kHashed;
      result.root = StreamRoot(file);
      // No null check is needed: the engine's workers pass their own counter even when the caller
      // gave no on_bytes.
      bytes_read(file.size);
      return result;
    }
    // The piece at offset 0 still succeeds, so the engine must find the change in a later piece.
    // With 3 * kPieceBytes + 9 bytes there are four pieces, and the last three report it.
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
    // Real files start at seed 2, because 0 and 1 select the failures.
    file.seed = 2 + static_cast<uint64_t>(i);
    file.size = sizes() % (3 * kBlockSize);
    // Gives 2 * kPieceBytes + 1 to 5 * kPieceBytes bytes, which is three to five pieces.
    if (i % 97 == 5) file.size = 2 * kPieceBytes + 1 + sizes() % (3 * kPieceBytes);
    if (i % 50 == 7) file.seed = 0;                            // unreadable
    if (i == 201) file = {3 * kPieceBytes + 9, 1};             // changes under its pieces
    files.push_back(file);
  }
  std::vector<PlannedFile> planned;
  uint64_t expected_bytes = 0;
  for (const FakeFile& file : files) {
    // Allocated equals size, so no file counts as sparse and size alone decides the split.
    planned.push_back({file.size, file.size});
    if (file.seed >= 2) expected_bytes += file.size;
  }

  for (unsigned jobs : {1u, 2u, 8u}) {
    SCOPED_TRACE(jobs);
    std::atomic<int> live{0};
    // Atomic because the factory runs on the worker threads, possibly at once; each hasher gets a
    // different seed and so its own pauses.
    std::atomic<uint64_t> seeds{jobs};
    size_t next = 0;
    uint64_t bytes = 0;
    HashFiles(
        planned, jobs,
        [&] { return std::make_unique<FakeUnitHasher>(files, &live, seeds.fetch_add(1)); },
        [&bytes](uint64_t more) { bytes += more; },
        [&](size_t file, UnitResult&& outcome) {
          // A failed ASSERT leaves only this callback, not the test; next then stays behind, and
          // the count after the run fails too.
          ASSERT_EQ(file, next);
          ++next;
          const FakeFile& fake = files[file];
          if (fake.seed == 0) {
            EXPECT_EQ(outcome.status, UnitResult::Status::kUnreadable);
            EXPECT_EQ(outcome.error, 13);
          } else if (fake.seed == 1) {
            EXPECT_EQ(outcome.status, UnitResult::Status::kChanged);
          } else {
            ASSERT_EQ(outcome.status, UnitResult::Status::kHashed) << file;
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
  // The workers still start and make their hashers, then find no unit to take, so live must return
  // to 0 here too.
  HashFiles({}, 4, [&] { return std::make_unique<FakeUnitHasher>(none, &live, 1); }, nullptr,
            [&calls](size_t, UnitResult&&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(live.load(), 0);
}

// Many more units than the ring holds, with a consumer slower than the
// workers: every outcome still arrives once, in order.
TEST(HashEngineTest, WorkersWaitForASlowConsumer) {
  // Six workers get a ring of max(1024, 64 * 6) = 1024 slots, so 5000 units cannot all be taken
  // before results are consumed.
  std::vector<FakeFile> files(5000);
  // Sizes of 0 to 6 bytes make every file one whole unit, and seeds from 2 up keep clear of the
  // failures.
  for (size_t i = 0; i < files.size(); ++i) files[i] = {i % 7, 2 + i};
  std::vector<PlannedFile> planned;
  for (const FakeFile& file : files) planned.push_back({file.size, file.size});
  std::atomic<int> live{0};
  size_t next = 0;
  HashFiles(
      planned, 6, [&] { return std::make_unique<FakeUnitHasher>(files, &live, 9); }, nullptr,
      [&](size_t file, UnitResult&& outcome) {
        ASSERT_EQ(file, next++);
        EXPECT_EQ(outcome.root, StreamRoot(files[file]));
        if (file % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
  EXPECT_EQ(next, files.size());
}

}  // namespace
}  // namespace payload
