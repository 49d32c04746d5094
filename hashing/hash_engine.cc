// The engine is a queue with one producer of units (a cursor over the
// files, advanced by whichever worker takes the next unit) and one
// consumer of results (the calling thread), joined by a ring of result
// slots. A unit's sequence number says which slot it fills; the calling
// thread empties the slots in sequence order, so the order of the
// outcomes is the order of the files however the workers interleave. A
// worker may run ahead of the consumer by at most the ring's size, which
// bounds the results held.
//
// One mutex guards the cursor and the ring. A worker takes units in
// batches of about a megabyte of planned work and publishes their results
// together, and the calling thread takes out every result that is ready at
// once, so the lock is taken far less often than once per file: with one
// lock round per empty file, fourteen threads were slower than one. Workers never log and never touch the caller's
// objects: what they learn travels in their results.
//
// Each worker unshares its descriptor table from the process's before it
// opens anything: with one shared table every open and close of every
// thread serialises on the table's lock, which showed as lost scaling.
// A worker's descriptors are its own; nothing opened by the calling thread
// after the workers start is visible to them, and nothing needs to be.
#include "hashing/hash_engine.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "hashing/tree_hasher.h"
#include "logging/checks.h"

namespace payload {
namespace {

// Gives the calling thread a descriptor table of its own. Failure only
// costs the scaling the private table buys. ThreadSanitizer keys its model
// of descriptors by number, process-wide, and would take two threads'
// private descriptors of one number for one shared object, so under it
// the table stays shared.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PAYLOAD_SHARED_DESCRIPTOR_TABLE 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PAYLOAD_SHARED_DESCRIPTOR_TABLE 1
#endif
void UnshareDescriptors() {
#ifndef PAYLOAD_SHARED_DESCRIPTOR_TABLE
  unshare(CLONE_FILES);
#endif
}

// How far, in units, the workers may run ahead of the results handed back.
size_t RingSize(unsigned jobs) { return std::max<size_t>(1024, size_t{64} * jobs); }

// A worker takes at most this many units at once, and stops adding to
// them once they plan this many bytes.
constexpr uint64_t kMaxBatchUnits = 64;
constexpr uint64_t kBatchBytes = 1 << 20;

// How often the calling thread wakes to pass on the bytes hashed.
constexpr auto kBytesInterval = std::chrono::milliseconds(100);

// The units of the files, in order, made one at a time.
class UnitCursor {
 public:
  explicit UnitCursor(const std::vector<PlannedFile>& files) : files_(files) {}

  // The next unit, or false when every unit has been made.
  bool Next(WorkUnit* unit) {
    if (file_ >= files_.size()) return false;
    const PlannedFile& planned = files_[file_];
    *unit = WorkUnit();
    unit->file = file_;
    if (!SplitsIntoPieces(planned)) {
      ++file_;
      return true;
    }
    unit->whole = false;
    unit->offset = offset_;
    unit->length = std::min(kPieceBytes, planned.size - offset_);
    unit->last = offset_ + unit->length == planned.size;
    if (unit->last) {
      ++file_;
      offset_ = 0;
    } else {
      offset_ += unit->length;
    }
    return true;
  }

 private:
  const std::vector<PlannedFile>& files_;
  size_t file_ = 0;
  uint64_t offset_ = 0;
};

struct Slot {
  bool ready = false;
  UnitResult result;
};

class Engine {
 public:
  Engine(const std::vector<PlannedFile>& files, unsigned jobs, const UnitHasherFactory& make_hasher)
      : files_(files), cursor_(files), ring_(RingSize(jobs)), make_hasher_(make_hasher) {
    workers_.reserve(jobs);
    for (unsigned i = 0; i < jobs; ++i) workers_.emplace_back([this] { Work(); });
  }

  ~Engine() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    space_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // Hands back the files' outcomes in order; see HashFiles.
  void Drain(const std::function<void(uint64_t)>& on_bytes,
             const std::function<void(size_t, UnitResult&&)>& on_file) {
    UnitCursor consumer(files_);  // Makes the same units, in the same order.
    WorkUnit unit;
    std::vector<UnitResult> pieces;
    while (consumer.Next(&unit)) {
      UnitResult result = Take(on_bytes);
      if (unit.whole) {
        on_file(unit.file, std::move(result));
        continue;
      }
      pieces.push_back(std::move(result));
      if (!unit.last) continue;
      on_file(unit.file, OutcomeOfPieces(pieces));
      pieces.clear();
    }
    PassOnBytes(on_bytes);
  }

 private:
  void Work() {
    UnshareDescriptors();
    std::unique_ptr<UnitHasher> hasher = make_hasher_();
    const std::function<void(uint64_t)> count = [this](uint64_t bytes) {
      hashed_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    };
    std::vector<WorkUnit> batch;
    std::vector<UnitResult> results;
    for (;;) {
      uint64_t first;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        space_.wait(hold, [this] { return stopping_ || made_ < consumed_ + ring_.size(); });
        if (stopping_) return;
        first = made_;
        TakeBatch(&batch);
        if (batch.empty()) return;
        made_ += batch.size();
      }
      results.clear();
      for (const WorkUnit& unit : batch) results.push_back(hasher->Hash(unit, count));
      {
        std::lock_guard<std::mutex> hold(mutex_);
        for (size_t i = 0; i < results.size(); ++i) {
          Slot& slot = ring_[(first + i) % ring_.size()];
          slot.result = std::move(results[i]);
          slot.ready = true;
        }
      }
      done_.notify_one();
    }
  }

  // Takes the next units for one worker: small files by the dozen, so
  // that the lock is taken about once per megabyte of work, and never
  // more than the ring has room for. REQUIRES: mutex_ held.
  void TakeBatch(std::vector<WorkUnit>* batch) {
    batch->clear();
    const uint64_t room = consumed_ + ring_.size() - made_;
    uint64_t bytes = 0;
    WorkUnit unit;
    while (batch->size() < std::min<uint64_t>(room, kMaxBatchUnits) && bytes < kBatchBytes &&
           cursor_.Next(&unit)) {
      bytes += unit.whole ? files_[unit.file].size + kBlockSize : unit.length;
      batch->push_back(unit);
    }
  }

  // The result of the next unit in sequence, waiting for it. Takes every
  // result that is ready at once, so the lock is taken rarely.
  UnitResult Take(const std::function<void(uint64_t)>& on_bytes) {
    if (taken_next_ == taken_.size()) {
      taken_.clear();
      taken_next_ = 0;
      std::unique_lock<std::mutex> hold(mutex_);
      while (!done_.wait_for(hold, kBytesInterval,
                             [this] { return ring_[consumed_ % ring_.size()].ready; })) {
        hold.unlock();
        PassOnBytes(on_bytes);
        hold.lock();
      }
      for (;;) {
        Slot& slot = ring_[consumed_ % ring_.size()];
        if (!slot.ready) break;
        taken_.push_back(std::move(slot.result));
        slot = Slot();
        ++consumed_;
      }
      hold.unlock();
      space_.notify_all();
    }
    return std::move(taken_[taken_next_++]);
  }

  void PassOnBytes(const std::function<void(uint64_t)>& on_bytes) {
    if (!on_bytes) return;
    const uint64_t now = hashed_bytes_.load(std::memory_order_relaxed);
    if (now != passed_bytes_) on_bytes(now - passed_bytes_);
    passed_bytes_ = now;
  }

  // A file hashed in pieces: unreadable when its first piece could not be
  // opened; read again whole when any piece found it other than planned
  // or failed later (a single pass decides what such a file yields).
  static UnitResult OutcomeOfPieces(const std::vector<UnitResult>& pieces) {
    UnitResult outcome;
    if (pieces.front().status == UnitResult::Status::kUnreadable) {
      outcome.error = pieces.front().error;
      return outcome;
    }
    std::vector<const UnitResult*> joined;
    for (const UnitResult& piece : pieces) {
      if (piece.status != UnitResult::Status::kHashed) {
        outcome.status = UnitResult::Status::kChanged;
        return outcome;
      }
      joined.push_back(&piece);
    }
    outcome.status = UnitResult::Status::kHashed;
    outcome.root = JoinPieces(joined);
    return outcome;
  }

  const std::vector<PlannedFile>& files_;
  std::mutex mutex_;
  std::condition_variable space_;  // A slot was emptied, or stop.
  std::condition_variable done_;   // A slot was filled.
  UnitCursor cursor_;              // Guarded by mutex_.
  std::vector<Slot> ring_;         // Guarded by mutex_.
  uint64_t made_ = 0;              // Units taken so far; guarded by mutex_.
  uint64_t consumed_ = 0;          // Results handed back; guarded by mutex_.
  bool stopping_ = false;          // Guarded by mutex_.
  std::atomic<uint64_t> hashed_bytes_{0};
  uint64_t passed_bytes_ = 0;  // The calling thread's only.
  std::vector<UnitResult> taken_;  // Results taken out, the calling thread's only;
  size_t taken_next_ = 0;          // the next to hand back.
  const UnitHasherFactory& make_hasher_;
  std::vector<std::thread> workers_;  // Last: started once the rest is set.
};

}  // namespace

bool SplitsIntoPieces(const PlannedFile& file) {
  return file.size > 2 * kPieceBytes && file.allocated >= file.size / 2;
}

std::string JoinPieces(const std::vector<const UnitResult*>& pieces) {
  TreeHasher tree;
  for (const UnitResult* piece : pieces) {
    for (const SubtreeDigest& subtree : piece->digests) {
      tree.AddSubtreeDigest(subtree.level, subtree.digest);
    }
  }
  return tree.Finish();
}

void HashFiles(const std::vector<PlannedFile>& files, unsigned jobs,
               const UnitHasherFactory& make_hasher,
               const std::function<void(uint64_t)>& on_bytes,
               const std::function<void(size_t file, UnitResult&& outcome)>& on_file) {
  ENSURE_GE(jobs, 1u);
  Engine engine(files, jobs, make_hasher);
  engine.Drain(on_bytes, on_file);
}

}  // namespace payload
