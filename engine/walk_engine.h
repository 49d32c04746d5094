// The engine of HashTree (hash_tree.h), internal to hashing/: the items
// of a walk (a directory, a range of its entries, a piece of a large
// file), what they leave for the calling thread, the queue and the pool of
// threads that run them, and the ordered merge on the calling thread.
//
// walk_items.cc runs items (on any thread), work_queue.cc holds the queue
// and the threads, ordered_merge.cc is the calling thread's side,
// remote_lanes.cc carries items to other processes and remote_server.cc
// runs them there. Each
// item writes only into outcomes that belong to it; the calling thread
// reads an outcome once its item has published it.
#ifndef ENGINE_WALK_ENGINE_H_
#define ENGINE_WALK_ENGINE_H_

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/dir_chain.h"
#include "files/path.h"
#include "files/read_sink.h"
#include "files/safe_open.h"
#include "hashing/file_pieces.h"
#include "engine/hash_tree.h"
#include "engine/progress_sink.h"
#include "engine/remote_work.h"
#include "hashing/tree_hasher.h"
#include "walk/dir_listing.h"
#include "walk/dir_node.h"
#include "walk/link_bound.h"
#include "walk/path_scope.h"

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
// further directory is listed ahead of need.
constexpr size_t kHeldEntriesBudget = 1 << 18;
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
  uint64_t bytes = 0;     // Hashed, holes included.
  bool not_text = false;  // The recorded path had U+FFFD put in.
  std::string root;       // Or, with an encoder, the record's text.
  std::shared_ptr<Segment> child;
  DirNodeRef child_node;  // kThroughLink: the directory it would enter.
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
  // Published by the directory item; the rest below is its until then.
  std::atomic<bool> listed{false};
  bool unlisted = false;    // Could not be opened or listed at all.
  bool broken_off = false;  // The listing broke off; what came before is here.
  std::vector<ListedEntry> entries;
  std::vector<Outcome> outcomes;
  std::unique_ptr<Range[]> ranges;
  size_t range_count = 0;
  // A guess that the ordered decision refused: nothing below it is walked.
  std::atomic<bool> dropped{false};
  // Its directory item while queued; guarded by the engine's mutex.
  Item* queued = nullptr;
};

inline Segment::~Segment() {
  if (held != nullptr) held->fetch_sub(entries.size(), std::memory_order_relaxed);
}

using SegmentRef = std::shared_ptr<Segment>;

// A large file hashed in pieces, joined in order as the pieces come in.
struct FileJoin {
  SegmentRef segment;
  size_t entry = 0;
  size_t range = 0;
  struct stat status = {};  // As the file was first opened.
  size_t pieces = 0;
  std::atomic<uint64_t> bytes{0};
  std::mutex mutex;
  size_t next_fold = 0;  // Guarded by mutex, as are the rest.
  size_t delivered = 0;
  bool changed = false;
  std::map<size_t, std::vector<SubtreeDigest>> early;
  TreeHasher tree;
};

struct Item {
  // A directory; a range of its entries; a piece of a large file; a file
  // read whole by another thread than the one that met it.
  enum class Kind : uint8_t { kDirectory, kRange, kPiece, kWhole };
  Kind kind = Kind::kDirectory;
  bool urgent = false;  // The calling thread waits for it.
  uint64_t sequence = 0;
  std::string key;      // Where its output lies in path order, roughly.
  uint64_t offset = 0;  // A piece's first byte.
  SegmentRef segment;
  size_t index = 0;  // The range, the piece, or the entry read whole;
  size_t range = 0;  // and that entry's range.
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
  std::vector<char> buffer;
  std::vector<char> listing;
  const files::ChunkSource source;
  // The calling thread's own context tells the progress directly.
  ProgressSink* live = nullptr;
  uint64_t* told = nullptr;  // What `live` has been told, with it.
};

// Items carried to another process at once: up to this many files' worth
// of ranges. A piece or a file read whole travels alone: it is hashing
// enough for one batch, and a second one behind it on the same executor
// would be the last to end while others wait.
constexpr size_t kRemoteBatchWeight = 2 * kRangeEntries;

class Engine {
 public:
  // `serving`: the engine does no walk of its own, but serves the batches
  // of a walk in another process (ServeBatch).
  Engine(const files::FsPath& root, const HashTreeOptions& options, const RecordFn& on_record,
         const UnreadableFn& on_unreadable, bool serving = false)
      : root_(root),
        root_base_(root.WithoutTrailingSeparators()),
        jobs_(options.jobs < 1 ? 1 : options.jobs),
        warn_when_fewer_start_(options.warn_when_fewer_start),
        remote_(serving ? nullptr : options.remote),
        serving_(serving),
        pieces_allowed_(jobs_ > 1 || remote_ != nullptr || serving),
        lazy_files_(jobs_ <= 1 && options.progress != nullptr && remote_ == nullptr),
        held_budget_(options.held_entries_budget != 0 ? options.held_entries_budget
                                                      : kHeldEntriesBudget),
        progress_(options.progress),
        excludes_(options.excludes),
        one_file_system_(options.one_file_system),
        on_not_entered_(options.on_not_entered),
        scope_(options.scope),
        encoder_(options.encoder != nullptr && options.on_record_text ? options.encoder : nullptr),
        on_record_text_(options.on_record_text),
        on_record_(on_record),
        on_unreadable_(on_unreadable) {}

  ~Engine() { StopWorkers(); }

  bool Run();
  unsigned threads_started() const { return threads_started_; }

  // The reply to a batch of another process's walk (remote_work.h); only
  // on a serving engine, on one thread at a time.
  void ServeBatch(std::string_view request, std::string* reply);

 private:
  // --- Items, on any thread. ---
  void RunItem(WorkerContext* context, Item* item);
  void ListDirectory(WorkerContext* context, const SegmentRef& first);
  // Lists one directory; returns the subdirectory to list next on this
  // thread, or null.
  SegmentRef ListOne(WorkerContext* context, const SegmentRef& segment);
  // Reads whole the file `entry` of `segment`, handed on by its range.
  void HashHandedOn(WorkerContext* context, const SegmentRef& segment, size_t range, size_t entry);
  // Opens the file `entry` of `segment` again, as its range opened it.
  bool OpenAgain(WorkerContext* context, const Segment& segment, size_t entry,
                 files::OpenFile* open);
  // Reads the file `entry` of `segment` whole, as it is now, into its outcome.
  void ReadWholeAgain(WorkerContext* context, Segment& segment, size_t entry);
  void HashRange(WorkerContext* context, const SegmentRef& segment, size_t range, int dir_fd);
  void HashFile(WorkerContext* context, const SegmentRef& segment, size_t range, size_t entry,
                int dir_fd);
  void HashPiece(WorkerContext* context, const std::shared_ptr<FileJoin>& join, size_t piece);
  // The digests of one piece of `join`'s file into *digests, its bytes
  // hashed added to *bytes; false when the file is not the one planned or
  // could not be read.
  bool HashPieceDigests(WorkerContext* context, const FileJoin& join, size_t piece,
                        std::vector<SubtreeDigest>* digests, uint64_t* bytes);
  // Queues a file of `status` (at least kHandedOnBytes) for whoever is
  // free: its pieces when it splits into them, else the file to read whole.
  void HandOn(const SegmentRef& segment, size_t range, size_t entry, const struct stat& status);
  // Cuts the file `entry` of `segment`, as `status` shows it, into pieces
  // and queues them all.
  void PlanPieces(const SegmentRef& segment, size_t range, size_t entry, const struct stat& status);
  void Deliver(WorkerContext* context, const std::shared_ptr<FileJoin>& join, size_t piece,
               bool changed, std::vector<SubtreeDigest>* digests);
  void ReadWhole(WorkerContext* context, const files::OpenFile& open, Outcome* outcome);
  // Has the encoder make the record's text of a hashed file, there.
  void Encode(Segment& segment, size_t entry);
  // The descriptor of `node`'s directory in `context`'s chain, every
  // directory opened on the way checked; -1 with errno.
  int ReachDirectory(WorkerContext* context, const DirNode& node);
  // The outcome of a guessed or a planned subdirectory.
  // `way` holds the directories from the root to the segment's, as the
  // listing reached it.
  void PlanSubdirectory(const files::DirChain& way, const SegmentRef& segment, size_t entry);
  bool GuessLinkEntry(const files::DirId& id);
  void RangeDone(const SegmentRef& segment, size_t range);

  // --- The queue. ---
  Item* NewItem(Item::Kind kind, std::string key);
  void Push(Item* item);
  void PushDirectory(const SegmentRef& segment, bool urgent);
  // The next item a thread may take, or null. REQUIRES: mutex_ held.
  Item* TakeLocked(bool caller);
  void Work();
  static void* WorkerMain(void* engine);
  void MaybeStartWorkers();
  void StopWorkers();
  void Notify();

  // --- Lanes to other processes (remote_lanes.cc). ---
  void StartLanes();
  static void* LaneMain(void* engine);
  void Lane(unsigned lane);
  // Up to kRemoteBatchWeight of ranges, wholes and pieces, in order, into
  // *batch. REQUIRES: mutex_ held.
  void TakeBatchLocked(std::vector<Item*>* batch);
  // Runs *batch on `lane`, or here when the lane is gone; deletes its items.
  void RunRemotely(WorkerContext* context, unsigned lane, std::vector<Item*>* batch);
  // `sent`: the file entries each item's task sent, in order.
  bool ApplyReply(WorkerContext* context, const std::vector<Item*>& batch,
                  const std::vector<std::vector<size_t>>& sent, const std::string& reply);

  // --- The calling thread. ---
  template <typename Ready>
  void WaitUntil(Ready ready);
  void Merge(const SegmentRef& root);
  void ReportFile(const DirNode& dir, const ListedEntry& entry, const Outcome& outcome);
  void ReportUnlisted(const std::string& relative);
  std::string FullPath(const std::string& relative) const;
  void PassOnProgress(bool force);
  void FileDone(bool hashed);
  // Lets the directory item of `segment`, if still queued, be taken before
  // any other and whatever the entries held.
  void MakeUrgent(Segment* segment);
  // Wakes threads that wait for room to list more, when there is.
  void WakeIdleIfRoom();
  std::unique_ptr<WorkerContext> own_;  // The calling thread's, when alone.
  WorkerContext* Own();
  // One thread, with a progress sink: lists queued directories while the
  // entries held allow, so that the totals are known early.
  void ListAhead();
  uint64_t reported_bytes_ = 0;
  uint64_t told_entries_ = 0;

  const files::FsPath root_;
  const files::FsPath root_base_;
  const unsigned jobs_;
  const bool warn_when_fewer_start_;
  RemoteLanes* const remote_;
  const bool serving_;
  const bool pieces_allowed_;
  // One thread with a status line: each file is hashed when the output
  // reaches it, so that the line's counts follow the files, and the
  // directories are listed ahead as far as the entries held allow, so that
  // its totals come early. Otherwise a directory's files are hashed as it
  // is listed, on the descriptor held for the listing: the output's order
  // visits a directory's subdirectories before its later files, and a deep
  // tree would have to open its directories again on the way back up.
  const bool lazy_files_;
  const size_t held_budget_;
  ProgressSink* const progress_;
  const walk::ExcludeRules* const excludes_;
  const bool one_file_system_;
  const NotEnteredFn& on_not_entered_;
  // Read by every thread; immutable. Null: the whole tree.
  const walk::PathScope* const scope_;
  const RecordEncoder encoder_;
  const RecordTextFn& on_record_text_;
  const RecordFn& on_record_;
  const UnreadableFn& on_unreadable_;
  // As the root was first opened; set before any item runs.
  files::DirId root_id_;

  std::mutex mutex_;
  std::condition_variable work_;            // An item was queued, room was made, or stop.
  std::condition_variable ready_;           // Something the calling thread waits for was published.
  std::condition_variable lane_work_;       // An item a lane may carry was queued, or stop.
  std::set<Item*, ItemOrder> directories_;  // Guarded by mutex_.
  std::set<Item*, ItemOrder> others_;       // Guarded by mutex_.
  uint64_t sequence_ = 0;                   // Guarded by mutex_.
  bool stopping_ = false;                   // Guarded by mutex_.
  unsigned idle_ = 0;                       // Guarded by mutex_.
  unsigned starting_ = 0;                   // Started, not yet taking work. Guarded by mutex_.
  bool caller_waiting_ = false;             // Guarded by mutex_.
  bool may_start_ = true;                   // More threads may be started; guarded by mutex_.
  std::vector<pthread_t> workers_;          // The calling thread's only.
  std::vector<pthread_t> lane_threads_;     // The calling thread's only.
  // A serving engine's large files, which its requester hands on, with
  // their status at open (see HashFile).
  std::vector<std::pair<size_t, struct stat>> served_handed_on_;
  bool serve_whole_ = false;   // The files being served are read whole.
  bool start_failed_ = false;  // The calling thread's only.
  unsigned threads_started_ = 0;

  std::mutex guesses_mutex_;
  std::map<std::pair<dev_t, ino_t>, size_t> guesses_;  // Guarded by guesses_mutex_.

  std::atomic<size_t> held_entries_{0};
  std::atomic<size_t> directories_open_{0};  // Queued or running directory items.
  std::atomic<uint64_t> entries_found_{0};
  std::atomic<uint64_t> bytes_hashed_{0};
  std::atomic<uint64_t> bytes_planned_{0};

  // Progress, the calling thread's only.
  bool begun_ = false;
  uint64_t passed_bytes_ = 0;
  // The files done before Begin, in path order: told right after it.
  std::vector<bool> done_before_begin_;
  walk::LinkBound bound_;
};

}  // namespace walk_engine
}  // namespace payload

#endif  // ENGINE_WALK_ENGINE_H_
