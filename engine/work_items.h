// What the items of a walk work on and leave behind, shared by the walking
// Engine (walk_engine.h) and the server of another process's batches
// (remote_server.cc): a directory's segment (its entries and what became
// of each), the ranges it is hashed in, the join of a large file's pieces,
// the items themselves and what a thread needs to run them.
//
// Each item writes only into outcomes that belong to it; the calling thread
// reads an outcome once its item has published it.
#ifndef ENGINE_WORK_ITEMS_H_
#define ENGINE_WORK_ITEMS_H_

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/progress_sink.h"
#include "files/dir_chain.h"
#include "files/read_sink.h"
#include "files/shared_mapping.h"
#include "hashing/file_batch.h"
#include "hashing/file_pieces.h"
#include "hashing/tree_hasher.h"
#include "logging/checks.h"
#include "walk/dir_listing.h"
#include "walk/dir_node.h"

namespace payload {
namespace walk_engine {

using walk::DirNode;
using walk::DirNodeRef;
using walk::ListedEntry;

// Entries of one directory that one range item opens and hashes.
constexpr size_t kRangeEntries = 128;
// A file of this size or more that is not cut into pieces is read by
// whichever thread is free, not by the range that met it.
constexpr uint64_t kHandedOnBytes = uint64_t{1} << 20;
// Entries listed and not yet passed by the calling thread beyond which no
// further directory is listed ahead of need. The lead is what a status
// line needs to know its totals early, and what lanes to other processes
// need to be kept fed; without either, a few times what the threads list
// at once keeps every thread busy, and each entry held costs a record's
// text besides its listing (about 160 bytes in all).
constexpr size_t kHeldEntriesBudget = 1 << 18;
constexpr size_t kQuietHeldEntriesBudget = 1 << 14;
// How often the calling thread wakes while it waits, to pass on progress.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The directories one chain may hold open when `threads` chains and the
// calling thread share one descriptor table: each chain alone would take a
// quarter of the limit, and a few of them would leave no descriptor for
// the files, which would then be lost for want of descriptors alone (the
// more the threads, the more files). 0 (the chain's own bound) when there
// is no limit to share.
size_t SharedChainBound(unsigned threads);

// The attributes every thread of a walk is started with (a small stack),
// or null for the defaults when they cannot be made.
const pthread_attr_t* WorkerAttributes();

struct Segment;
struct Item;

// What became of one listed entry.
struct Outcome {
  enum class Kind : uint8_t {
    kNothing,          // A directory on its own way from the root: not entered.
    kFile,             // Read (or not) by the range item that holds it.
    kDirectory,        // Walked; its outcomes are `child`'s.
    kThroughLink,      // A directory reached through a link: entered or not
                       // as the ordered bound decides; `child` is null while
                       // no worker guessed it in.
    kUnlisted,         // A directory that cannot be listed (a path too long).
    kOtherFileSystem,  // A directory not entered for one_file_system.
  };
  Kind kind = Kind::kNothing;
  bool hashed = false;
  bool changed_while_read = false;
  bool not_text = false;  // The recorded path had U+FFFD put in.

 private:
  bool encoded_ = false;  // Next to the flags above: one outcome per entry.

 public:
  uint64_t bytes = 0;  // Hashed, holes included.
  std::shared_ptr<Segment> child;
  DirNodeRef child_node;  // kThroughLink: the directory it would enter.

  // What hashing the file made: its 32-byte tree-hash root, or, once an
  // encoder has made the record where the file was hashed, that record's
  // text. One string holds either, for an outcome is held for every entry
  // listed and not yet passed.
  const std::string& digest() const {
    ENSURE(!encoded_) << "the digest of an outcome made into its record";
    return made_;
  }
  const std::string& record_text() const {
    ENSURE(encoded_) << "the record of an outcome not made into one";
    return made_;
  }
  // Whichever it holds, as a reply to another process carries it.
  const std::string& digest_or_record_text() const { return made_; }
  void SetDigest(std::string digest) {
    made_ = std::move(digest);
    encoded_ = false;
  }
  void SetRecordText(std::string text) {
    made_ = std::move(text);
    encoded_ = true;
  }
  // Frees what hashing made, once the merge has passed it on: a wide
  // directory's outcomes are held until the merge leaves it, their
  // records need not be.
  void Release() { std::string().swap(made_); }

 private:
  std::string made_;
};

// Records made and joined by another process, which the merge passes on
// as they are: each one's text, its length first, and their bytes hashed.
// The texts lie in the reply they came in, which `holder` keeps.
struct RecordRun {
  std::string_view texts;
  std::shared_ptr<const std::string> holder;
  uint64_t records = 0;
  uint64_t bytes = 0;
};

struct Range {
  size_t begin = 0;
  size_t end = 0;
  // Items still to publish outcomes of this range: its range item and the
  // large files it hands out in pieces.
  std::atomic<int> pending{1};
};

// Everything the walk learns of one directory.
struct Segment {
  explicit Segment(DirNodeRef dir) : node(std::move(dir)) {}
  ~Segment();
  const DirNodeRef node;
  std::atomic<size_t>* held = nullptr;  // The engine's count of held entries.
  size_t held_count = 0;                // What this segment adds to it.
  // Published by the directory item; the rest below is its until then.
  std::atomic<bool> listed{false};
  bool unlisted = false;    // Could not be opened or listed at all.
  bool broken_off = false;  // The listing broke off; what came before is here.
  walk::DirListing entries;
  std::vector<Outcome> outcomes;
  std::unique_ptr<Range[]> ranges;
  size_t range_count = 0;
  // A guess that the ordered decision refused: nothing below it is walked.
  std::atomic<bool> dropped{false};
  // Its directory item while queued; guarded by the engine's mutex.
  Item* queued = nullptr;
  // Subdirectories whose segments are made only as they are about to be
  // listed: each of them costs a segment and an item only from then until
  // the merge has passed it, not from the moment its parent is listed, so
  // that a directory of many subdirectories holds little more than their
  // entries. `next_child` is the first entry not yet made into its
  // segment, the entries before it all have been; `children_queued` is the
  // one item that makes them, while it is queued. Both guarded by the
  // engine's mutex, as is the `child` of each such entry.
  size_t next_child = 0;
  Item* children_queued = nullptr;
  // Listed by another process (HashTreeOptions::remote_lists): `entries`
  // are then only what the merge must pass on its own, and runs[i] holds
  // the records made cleanly before entries[i] (the last one, after the
  // last entry), joined where they were made.
  std::vector<RecordRun> runs;
};

// Cuts the segment's entries into ranges of kRangeEntries, each with
// `pending` items still to publish its outcomes.
inline void CutIntoRanges(Segment* segment, int pending) {
  const size_t count = segment->entries.size();
  segment->range_count = (count + kRangeEntries - 1) / kRangeEntries;
  segment->ranges.reset(new Range[segment->range_count]);
  for (size_t r = 0; r < segment->range_count; ++r) {
    segment->ranges[r].begin = r * kRangeEntries;
    segment->ranges[r].end = std::min(count, (r + 1) * kRangeEntries);
    segment->ranges[r].pending.store(pending, std::memory_order_relaxed);
  }
}

inline Segment::~Segment() {
  if (held != nullptr) held->fetch_sub(held_count, std::memory_order_relaxed);
}

using SegmentRef = std::shared_ptr<Segment>;

// A large file hashed in pieces, joined in order as the pieces come in.
struct FileJoin {
  SegmentRef segment;
  size_t entry = 0;
  size_t range = 0;
  struct stat status = {};  // As the file was first opened.
  size_t pieces = 0;
  // Whether its pieces are read in place from `mapping`, one mapping of the
  // whole file that the first piece to be read makes and the last one
  // delivered unmaps: the threads of this process share it. A process that
  // serves one piece at a time for another copies instead.
  bool in_place = false;
  files::SharedMapping mapping;
  std::atomic<uint64_t> bytes{0};
  std::mutex mutex;
  size_t next_fold = 0;  // Guarded by mutex, as are the rest.
  size_t delivered = 0;
  bool changed = false;
  std::map<size_t, std::vector<SubtreeDigest>> early;
  TreeHasher tree;
};

struct Item {
  // A directory; the subdirectories of a directory not yet made into
  // segments (Segment::next_child), which makes the next one, lists it and
  // goes back into the queue for the rest; a range of a directory's
  // entries; a piece of a large file; a file read whole by another thread
  // than the one that met it.
  enum class Kind : uint8_t { kDirectory, kChildren, kRange, kPiece, kWhole };
  Kind kind = Kind::kDirectory;
  bool urgent = false;  // The calling thread waits for it.
  uint64_t sequence = 0;
  std::string key;      // Where its output lies in path order, roughly.
  uint64_t offset = 0;  // A piece's first byte.
  SegmentRef segment;
  size_t range = 0;  // kRange: the range; kWhole: the range that met the file.
  size_t entry = 0;  // kWhole: the file's entry in `segment`.
  size_t piece = 0;  // kPiece: which piece of `join`'s file.
  std::shared_ptr<FileJoin> join;
};

struct ItemOrder {
  bool operator()(const Item* a, const Item* b) const {
    if (a->urgent != b->urgent) return a->urgent;
    const int order = a->key.compare(b->key);
    if (order != 0) return order < 0;
    if (a->offset != b->offset) return a->offset < b->offset;
    return a->sequence < b->sequence;
  }
};

// What one thread needs to run items: its own descriptors of the
// directories it went through last (at most `max_held` of them; 0 for the
// chain's own bound), and buffers.
struct WorkerContext {
  explicit WorkerContext(files::ChunkSource chunks, size_t max_held = 0)
      : chain(max_held), source(chunks) {}
  files::DirChain chain;
  TreeHasher hasher;
  // The small files of the range being hashed whose roots are owed; empty
  // between items.
  FileBatch batch;
  std::vector<char> buffer;
  std::vector<char> listing;
  const files::ChunkSource source;
  // Set on the calling thread's own context only: its reads tell the
  // progress of their bytes at once, and add them to `progress_bytes_told`.
  ProgressSink* progress = nullptr;
  uint64_t* progress_bytes_told = nullptr;
};

}  // namespace walk_engine
}  // namespace payload

#endif  // ENGINE_WORK_ITEMS_H_
