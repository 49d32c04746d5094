// The walk and the hashing are one stream of work items on one pool of
// threads, and one ordered merge on the calling thread.
//
// Items: a directory (open it, check it is the one its parent listed,
// list and sort it, decide which subdirectories are entered), a range of
// a listed directory's entries (open and hash its files there and then,
// relative to the directory's descriptor), and a piece of a large file.
// Each item writes only into outcomes that belong to it; the calling thread
// reads an outcome once its item has published it.
//
// Order: a directory's entries are sorted so that a depth-first walk
// gives full paths in byte order (walk/dir_listing.h); each directory's
// outcomes are therefore one contiguous run of the output, and the calling
// thread joins them depth-first. Every decision that depends on what came
// before in that order (which paths through links may enter a directory,
// walk/link_bound.h) is taken there, in that order; workers only guess
// ahead (up to the same bound, per directory, in whatever order they meet
// them) so that the common case is walked in parallel, and a guess the
// ordered decision refuses is dropped with all below it. Decisions that
// depend on the path alone (a cycle, a path too long) are taken by the
// worker that lists the parent. So the output, the log lines and the
// report are the same for any number of threads and any listing order.
//
// Memory: a listed directory's entries and outcomes are held until the
// calling thread has passed them; workers list no further directory once
// kHeldEntriesBudget entries wait, except the one the calling thread waits
// for, while ranges and pieces of directories already listed always go
// on. With one thread the calling thread runs every item itself, in the
// order it needs them.
//
// Safety: every directory is opened through a files::DirChain that checks
// each directory it opens against the identity that the decision to enter
// it was made on (the parent listing's status, or the root as first
// opened), and a directory on a file system other than its parent's is
// asked whether that is a kernel pseudo file system on the descriptor that
// was opened. A directory that fails either is "Could not read", never
// descended into. Files are opened by files::OpenForReading relative to
// their directory's descriptor, which never opens anything but a regular
// file.
#include "hashing/hash_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/display_text.h"
#include "base/json/string_escape.h"
#include "files/dir_chain.h"
#include "files/file_status.h"
#include "files/read_range.h"
#include "files/read_sink.h"
#include "files/safe_open.h"
#include "files/pseudo_fs.h"
#include "hashing/file_pieces.h"
#include "hashing/piece_hasher.h"
#include "hashing/progress_sink.h"
#include "hashing/tree_hasher.h"
#include "logging/log_line.h"
#include "walk/dir_listing.h"
#include "walk/dir_node.h"
#include "walk/link_bound.h"

namespace payload {
namespace {

using walk::DirNode;
using walk::DirNodeRef;
using walk::ListedEntry;

// Entries of one directory that one range item opens and hashes.
constexpr size_t kRangeEntries = 128;
// Entries listed and not yet passed by the calling thread beyond which no
// further directory is listed ahead of need.
constexpr size_t kHeldEntriesBudget = 1 << 18;
// How often the calling thread wakes while it waits, to pass on progress.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Gives the calling thread a descriptor table of its own: with one table
// shared by all threads, every open and close serialises on its lock.
// ThreadSanitizer keys its model of descriptors by number, process-wide,
// and would take two threads' private descriptors of one number for one
// object, so under it the table stays shared.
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

bool NameHasParentReference(const std::string& name) {
  return name.find("..") != std::string::npos && files::FsPath(name).HasParentReference();
}

struct Segment;
struct Item;

// What became of one listed entry.
struct Outcome {
  enum class Kind : uint8_t {
    kNothing,    // A directory on its own way from the root: not entered.
    kFile,       // Read (or not) by the range item that holds it.
    kDirectory,  // Walked; its outcomes are `child`'s.
    kThroughLink,  // A directory reached through a link: entered or not
                   // as the ordered bound decides; `child` is null while
                   // no worker guessed it in.
    kUnlisted,   // A directory that cannot be listed (a path too long).
  };
  Kind kind = Kind::kNothing;
  bool hashed = false;
  bool changed_while_read = false;
  int error = 0;
  uint64_t bytes = 0;  // Hashed, holes included.
  bool not_text = false;  // The recorded path had U+FFFD put in.
  std::string root;  // Or, with an encoder, the record's text.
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
  int error = 0;
  std::vector<ListedEntry> entries;
  std::vector<Outcome> outcomes;
  std::unique_ptr<Range[]> ranges;
  size_t range_count = 0;
  // A guess that the ordered decision refused: nothing below it is walked.
  std::atomic<bool> dropped{false};
  // Its directory item while queued; guarded by the engine's mutex.
  Item* queued = nullptr;
};

Segment::~Segment() {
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
  enum class Kind : uint8_t { kDirectory, kRange, kPiece };
  Kind kind = Kind::kDirectory;
  bool urgent = false;  // The calling thread waits for it.
  uint64_t sequence = 0;
  std::string key;  // Where its output lies in path order, roughly.
  uint64_t offset = 0;
  SegmentRef segment;
  size_t index = 0;  // The range, or the piece.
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


// Hashes what a read hands on, holes as known runs of zeros.
// Counts them for the progress: in `bytes`, read by the calling thread
// now and then, and, on the calling thread itself, straight to `live`.
template <typename Hasher>
class HashingSink : public files::ReadSink {
 public:
  HashingSink(Hasher* hasher, std::atomic<uint64_t>* bytes, ProgressSink* live,
              uint64_t* told)
      : hasher_(hasher), bytes_(bytes), live_(live), told_(told) {}
  void Bytes(const char* data, size_t size) override {
    hasher_->Update(data, size);
    Count(size);
  }
  void Zeros(uint64_t length) override {
    hasher_->UpdateZeros(length);
    Count(length);
  }
  uint64_t counted() const { return counted_; }

 private:
  void Count(uint64_t bytes) {
    counted_ += bytes;
    bytes_->fetch_add(bytes, std::memory_order_relaxed);
    if (live_ == nullptr) return;
    live_->BytesRead(bytes);
    *told_ += bytes;
  }
  Hasher* const hasher_;
  std::atomic<uint64_t>* const bytes_;
  ProgressSink* const live_;
  uint64_t* const told_;
  uint64_t counted_ = 0;
};

class Engine;

// What one thread needs to run items: its own descriptors of the
// directories it went through last, and buffers.
struct WorkerContext {
  explicit WorkerContext(files::ChunkSource chunks) : source(chunks) {}
  files::DirChain chain;
  TreeHasher hasher;
  std::vector<char> buffer;
  std::vector<char> listing;
  const files::ChunkSource source;
  // The calling thread's own context tells the progress directly.
  ProgressSink* live = nullptr;
  uint64_t* told = nullptr;  // What `live` has been told, with it.
};

class Engine {
 public:
  Engine(const files::FsPath& root, const HashTreeOptions& options, const RecordFn& on_record,
         const UnreadableFn& on_unreadable)
      : root_(root),
        root_base_(root.WithoutTrailingSeparators()),
        jobs_(options.jobs < 1 ? 1 : options.jobs),
        pieces_allowed_(jobs_ > 1),
        lazy_files_(jobs_ <= 1),
        held_budget_(options.held_entries_budget != 0 ? options.held_entries_budget
                                                      : kHeldEntriesBudget),
        progress_(options.progress),
        encoder_(options.encoder != nullptr && options.on_record_text ? options.encoder
                                                                       : nullptr),
        on_record_text_(options.on_record_text),
        on_record_(on_record),
        on_unreadable_(on_unreadable) {}

  ~Engine() { StopWorkers(); }

  bool Run();
  unsigned threads_started() const { return threads_started_; }

 private:
  // --- Items, on any thread. ---
  void RunItem(WorkerContext* context, Item* item);
  void ListDirectory(WorkerContext* context, const SegmentRef& segment);
  void HashRange(WorkerContext* context, const SegmentRef& segment, size_t range, int dir_fd);
  void HashFile(WorkerContext* context, const SegmentRef& segment, size_t range, size_t entry,
                int dir_fd);
  void HashPiece(WorkerContext* context, const std::shared_ptr<FileJoin>& join, size_t piece,
                 const files::OpenFile* open);
  void Deliver(WorkerContext* context, const std::shared_ptr<FileJoin>& join, size_t piece,
               bool changed, std::vector<SubtreeDigest>* digests);
  void ReadWhole(WorkerContext* context, const files::OpenFile& open, Outcome* outcome);
  // Has the encoder make the record's text of a hashed file, there.
  void Encode(Segment& segment, size_t entry);
  // The descriptor of `node`'s directory in `context`'s chain, every
  // directory opened on the way checked; -1 with errno.
  int ReachDirectory(WorkerContext* context, const DirNode& node);
  // The outcome of a guessed or a planned subdirectory.
  void PlanSubdirectory(const SegmentRef& segment, size_t entry);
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

  // --- The calling thread. ---
  template <typename Ready>
  void WaitUntil(Ready ready);
  void Merge(const SegmentRef& root);
  void ReportFile(const DirNode& dir, const ListedEntry& entry, const Outcome& outcome);
  void ReportUnlisted(const std::string& relative, int error);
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
  // One thread: lists queued directories while the entries held allow.
  void ListAhead();
  uint64_t reported_bytes_ = 0;
  uint64_t told_entries_ = 0;

  const files::FsPath root_;
  const files::FsPath root_base_;
  const unsigned jobs_;
  const bool pieces_allowed_;
  // One thread: each file is hashed when the output reaches it, and the
  // directories are listed ahead as far as the entries held allow.
  const bool lazy_files_;
  const size_t held_budget_;
  ProgressSink* const progress_;
  const RecordEncoder encoder_;
  const RecordTextFn& on_record_text_;
  const RecordFn& on_record_;
  const UnreadableFn& on_unreadable_;
  files::DirId root_id_;

  std::mutex mutex_;
  std::condition_variable work_;   // An item was queued, room was made, or stop.
  std::condition_variable ready_;  // Something the calling thread waits for was published.
  std::set<Item*, ItemOrder> directories_;  // Guarded by mutex_.
  std::set<Item*, ItemOrder> others_;       // Guarded by mutex_.
  uint64_t sequence_ = 0;                   // Guarded by mutex_.
  bool stopping_ = false;                   // Guarded by mutex_.
  unsigned idle_ = 0;                       // Guarded by mutex_.
  bool caller_waiting_ = false;             // Guarded by mutex_.
  std::vector<pthread_t> workers_;          // The calling thread's only.
  bool start_failed_ = false;               // The calling thread's only.
  unsigned threads_started_ = 0;
  int start_error_ = 0;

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
  uint64_t files_done_ = 0;
  uint64_t files_hashed_ = 0;
  walk::LinkBound bound_;
};

// ---------------------------------------------------------------------------
// Items.

int Engine::ReachDirectory(WorkerContext* context, const DirNode& node) {
  files::DirChain& chain = context->chain;
  if (chain.is_empty()) {
    if (chain.Reset(root_) < 0) return -1;
    if (!(chain.id(0) == root_id_)) {
      chain.CutTo(0);
      errno = ESTALE;
      return -1;
    }
  }
  return chain.Reach(node.path, walk::IdOnTheWay, &node);
}

void Engine::RunItem(WorkerContext* context, Item* item) {
  std::unique_ptr<Item> owned(item);
  switch (item->kind) {
    case Item::Kind::kDirectory:
      ListDirectory(context, item->segment);
      directories_open_.fetch_sub(1, std::memory_order_acq_rel);
      break;
    case Item::Kind::kRange: {
      const SegmentRef& segment = item->segment;
      const int fd = segment->dropped.load(std::memory_order_relaxed)
                         ? -1
                         : ReachDirectory(context, *segment->node);
      HashRange(context, segment, item->index, fd);
      break;
    }
    case Item::Kind::kPiece:
      HashPiece(context, item->join, item->index, nullptr);
      break;
  }
}

void Engine::ListDirectory(WorkerContext* context, const SegmentRef& segment) {
  const DirNode& node = *segment->node;
  int fd = -1;
  if (segment->dropped.load(std::memory_order_relaxed)) {
    errno = ECANCELED;
  } else {
    fd = ReachDirectory(context, node);
    // Another file system than the parent's: asked on what was opened.
    const bool new_device = node.parent == nullptr || node.id.device != node.parent->id.device;
    if (fd >= 0 && new_device && files::IsOnKernelPseudoFileSystem(fd)) {
      fd = -1;
      errno = ENODEV;
    }
  }
  if (fd < 0) {
    segment->unlisted = true;
    segment->error = errno;
    segment->range_count = 0;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      segment->listed.store(true, std::memory_order_release);
    }
    ready_.notify_one();
    return;
  }
  segment->broken_off =
      !walk::ListSorted(fd, progress_ != nullptr, &context->listing, &segment->entries);
  if (segment->broken_off) segment->error = errno;
  const size_t count = segment->entries.size();
  segment->held = &held_entries_;
  held_entries_.fetch_add(count, std::memory_order_relaxed);
  segment->outcomes.resize(count);
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    if (segment->entries[i].is_dir) {
      PlanSubdirectory(segment, i);
    } else {
      segment->outcomes[i].kind = Outcome::Kind::kFile;
      ++files;
      bytes += segment->entries[i].size;
    }
  }
  const uint64_t found = entries_found_.fetch_add(files, std::memory_order_relaxed);
  bytes_planned_.fetch_add(bytes, std::memory_order_relaxed);
  segment->range_count = (count + kRangeEntries - 1) / kRangeEntries;
  segment->ranges.reset(new Range[segment->range_count]);
  for (size_t r = 0; r < segment->range_count; ++r) {
    segment->ranges[r].begin = r * kRangeEntries;
    segment->ranges[r].end = std::min(count, (r + 1) * kRangeEntries);
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    segment->listed.store(true, std::memory_order_release);
  }
  ready_.notify_one();
  if (context->live != nullptr) {
    for (uint64_t i = 1; i <= files; ++i) context->live->EntriesFound(found + i);
  }
  // Subdirectories first, so that their listing goes on while the files
  // here are hashed; then the other ranges for whoever is free; the first
  // range here, on the descriptor this thread holds. On one thread the
  // files are hashed as the output reaches them instead.
  for (size_t i = 0; i < count; ++i) {
    Outcome& outcome = segment->outcomes[i];
    if (outcome.child != nullptr) PushDirectory(outcome.child, /*urgent=*/false);
  }
  if (lazy_files_) return;
  for (size_t r = 1; r < segment->range_count; ++r) {
    Item* item = NewItem(Item::Kind::kRange, node.PathOf(segment->entries[r * kRangeEntries].name));
    item->segment = segment;
    item->index = r;
    Push(item);
  }
  if (segment->range_count > 0) HashRange(context, segment, 0, fd);
}

bool Engine::GuessLinkEntry(const files::DirId& id) {
  std::lock_guard<std::mutex> hold(guesses_mutex_);
  size_t& guessed = guesses_[{id.device, id.inode}];
  if (guessed >= walk::kMaxLinkEntries) return false;
  ++guessed;
  return true;
}

void Engine::PlanSubdirectory(const SegmentRef& segment, size_t entry) {
  const DirNode& node = *segment->node;
  const ListedEntry& listed = segment->entries[entry];
  Outcome& outcome = segment->outcomes[entry];
  if (walk::IsOnTheWay(node, listed.id)) return;  // kNothing: a cycle.
  DirNodeRef child = walk::MakeChildNode(segment->node, listed.name, listed.id, listed.is_link);
  // The paths handed out must still name their files: a directory whose
  // path is too long to be opened by it is not listed.
  if (root_base_.text().size() + 1 + child->path.size() >= PATH_MAX) {
    outcome.kind = Outcome::Kind::kUnlisted;
    outcome.error = ENAMETOOLONG;
    return;
  }
  if (!child->through_link) {
    outcome.kind = Outcome::Kind::kDirectory;
    outcome.child = std::make_shared<Segment>(std::move(child));
    return;
  }
  outcome.kind = Outcome::Kind::kThroughLink;
  if (GuessLinkEntry(listed.id)) {
    outcome.child = std::make_shared<Segment>(child);
  }
  outcome.child_node = std::move(child);
}

void Engine::HashRange(WorkerContext* context, const SegmentRef& segment, size_t range,
                       int dir_fd) {
  const int error = errno;
  const Range& span = segment->ranges[range];
  for (size_t i = span.begin; i < span.end; ++i) {
    Outcome& outcome = segment->outcomes[i];
    if (outcome.kind != Outcome::Kind::kFile) continue;
    if (dir_fd < 0) {
      outcome.error = error;
      continue;
    }
    HashFile(context, segment, range, i, dir_fd);
  }
  RangeDone(segment, range);
}

void Engine::RangeDone(const SegmentRef& segment, size_t range) {
  if (segment->ranges[range].pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Notify();
}

void Engine::Notify() {
  bool waiting;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    waiting = caller_waiting_;
  }
  if (waiting) ready_.notify_one();
}

void Engine::ReadWhole(WorkerContext* context, const files::OpenFile& open, Outcome* outcome) {
  HashingSink<TreeHasher> sink(&context->hasher, &bytes_hashed_, context->live, context->told);
  files::ReadReport report;
  const bool read = files::ReadOpenFile(open, std::numeric_limits<size_t>::max(),
                                        context->source, &sink, &report, &context->buffer);
  outcome->bytes += sink.counted();
  if (!read) {
    outcome->error = errno;
    // It holds part of a file: start the next one afresh.
    context->hasher.Finish();
    return;
  }
  outcome->hashed = true;
  outcome->root = context->hasher.Finish();
  outcome->changed_while_read = report.changed_while_read;
}

void Engine::Encode(Segment& segment, size_t entry) {
  Outcome& outcome = segment.outcomes[entry];
  if (encoder_ == nullptr || !outcome.hashed) return;
  std::string text;
  outcome.not_text =
      !encoder_(segment.node->PathOf(segment.entries[entry].name), outcome.root, &text);
  outcome.root = std::move(text);
}

void Engine::HashFile(WorkerContext* context, const SegmentRef& segment, size_t range,
                      size_t entry, int dir_fd) {
  const ListedEntry& listed = segment->entries[entry];
  Outcome& outcome = segment->outcomes[entry];
  // A pipe, a socket or a device by the listing costs no call; so does a
  // name that could climb out of its directory.
  if (!files::MayOpenWalkedEntry(listed.type) || NameHasParentReference(listed.name) ||
      segment->node->parent_reference) {
    outcome.error = EPERM;
    return;
  }
  files::OpenFile open;
  if (!files::OpenForReading(dir_fd, listed.name.c_str(), files::PseudoFiles::kRefused,
                             segment->node->id.device, &open)) {
    outcome.error = errno;
    return;
  }
  const struct stat& status = open.status();
  const PlannedFile planned{static_cast<uint64_t>(status.st_size),
                            static_cast<uint64_t>(status.st_blocks) * 512};
  if (!pieces_allowed_ || !SplitsIntoPieces(planned)) {
    ReadWhole(context, open, &outcome);
    Encode(*segment, entry);
    return;
  }
  auto join = std::make_shared<FileJoin>();
  join->segment = segment;
  join->entry = entry;
  join->range = range;
  join->status = status;
  join->pieces = static_cast<size_t>((planned.size + kPieceBytes - 1) / kPieceBytes);
  segment->ranges[range].pending.fetch_add(1, std::memory_order_relaxed);
  const std::string key = segment->node->PathOf(listed.name);
  for (size_t piece = 1; piece < join->pieces; ++piece) {
    Item* item = NewItem(Item::Kind::kPiece, key);
    item->offset = piece * kPieceBytes;
    item->join = join;
    item->index = piece;
    Push(item);
  }
  HashPiece(context, join, 0, &open);
}

void Engine::HashPiece(WorkerContext* context, const std::shared_ptr<FileJoin>& join,
                       size_t piece, const files::OpenFile* open) {
  const uint64_t size = static_cast<uint64_t>(join->status.st_size);
  const uint64_t offset = piece * kPieceBytes;
  const uint64_t length = std::min(kPieceBytes, size - offset);
  files::OpenFile reopened;
  if (open == nullptr) {
    const DirNode& node = *join->segment->node;
    const ListedEntry& listed = join->segment->entries[join->entry];
    const int dir_fd = ReachDirectory(context, node);
    if (dir_fd < 0 || !files::OpenForReading(dir_fd, listed.name.c_str(),
                                             files::PseudoFiles::kRefused, node.id.device,
                                             &reopened)) {
      Deliver(context, join, piece, /*changed=*/true, nullptr);
      return;
    }
    open = &reopened;
  }
  if (!files::SameUnchangedFile(join->status, open->status())) {
    Deliver(context, join, piece, /*changed=*/true, nullptr);
    return;
  }
  PieceHasher hasher;
  HashingSink<PieceHasher> sink(&hasher, &bytes_hashed_, context->live, context->told);
  struct stat after;
  const bool read = files::ReadRange(*open, offset, length, files::ChunkSource::kCopiesOnly,
                                     &sink, nullptr, &context->buffer) &&
                    fstat(open->fd(), &after) == 0 && files::SameUnchangedFile(join->status, after);
  join->bytes.fetch_add(sink.counted(), std::memory_order_relaxed);
  if (!read) {
    Deliver(context, join, piece, /*changed=*/true, nullptr);
    return;
  }
  std::vector<SubtreeDigest> digests;
  hasher.Finish(&digests);
  Deliver(context, join, piece, /*changed=*/false, &digests);
}

void Engine::Deliver(WorkerContext* context, const std::shared_ptr<FileJoin>& join,
                     size_t piece, bool changed, std::vector<SubtreeDigest>* digests) {
  bool last;
  {
    std::lock_guard<std::mutex> hold(join->mutex);
    if (changed) {
      join->changed = true;
    } else if (!join->changed) {
      // Folded into the root as soon as every piece before it is in, so
      // what waits is bounded by the pieces in flight, not by the file.
      join->early.emplace(piece, std::move(*digests));
      for (auto next = join->early.begin();
           next != join->early.end() && next->first == join->next_fold;
           next = join->early.erase(next)) {
        for (const SubtreeDigest& subtree : next->second) {
          join->tree.AddSubtreeDigest(subtree.level, subtree.digest);
        }
        ++join->next_fold;
      }
    }
    if (join->changed) join->early.clear();
    last = ++join->delivered == join->pieces;
  }
  if (!last) return;
  Outcome& outcome = join->segment->outcomes[join->entry];
  outcome.bytes = join->bytes.load(std::memory_order_relaxed);
  if (!join->changed) {
    outcome.hashed = true;
    outcome.root = join->tree.Finish();
  } else {
    // The file is not what it was when its pieces were planned: read it
    // again whole, as one pass does, and let that pass decide.
    const DirNode& node = *join->segment->node;
    const ListedEntry& listed = join->segment->entries[join->entry];
    const int dir_fd = ReachDirectory(context, node);
    files::OpenFile open;
    if (dir_fd < 0 || !files::OpenForReading(dir_fd, listed.name.c_str(),
                                             files::PseudoFiles::kRefused, node.id.device,
                                             &open)) {
      outcome.error = errno;
    } else {
      ReadWhole(context, open, &outcome);
    }
  }
  Encode(*join->segment, join->entry);
  RangeDone(join->segment, join->range);
}

// ---------------------------------------------------------------------------
// The queue.

Item* Engine::NewItem(Item::Kind kind, std::string key) {
  Item* item = new Item;
  item->kind = kind;
  item->key = std::move(key);
  return item;
}

void Engine::Push(Item* item) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    item->sequence = sequence_++;
    if (item->kind == Item::Kind::kDirectory) {
      item->segment->queued = item;
      directories_.insert(item);
    } else {
      others_.insert(item);
    }
  }
  work_.notify_one();
}

void Engine::PushDirectory(const SegmentRef& segment, bool urgent) {
  directories_open_.fetch_add(1, std::memory_order_acq_rel);
  Item* item = NewItem(Item::Kind::kDirectory, segment->node->path + '/');
  item->segment = segment;
  item->urgent = urgent;
  Push(item);
}

Item* Engine::TakeLocked(bool caller) {
  // A directory is listed ahead of need only while few entries wait; the
  // one the calling thread waits for, and ranges and pieces of what is
  // listed, always.
  const bool room = caller || held_entries_.load(std::memory_order_relaxed) < held_budget_;
  std::set<Item*, ItemOrder>* from = nullptr;
  if (!directories_.empty() && ((*directories_.begin())->urgent || room)) from = &directories_;
  if (!others_.empty() &&
      (from == nullptr || ItemOrder()(*others_.begin(), *directories_.begin()))) {
    from = &others_;
  }
  if (from == nullptr) return nullptr;
  Item* item = *from->begin();
  from->erase(from->begin());
  if (item->kind == Item::Kind::kDirectory) item->segment->queued = nullptr;
  return item;
}

void* Engine::WorkerMain(void* engine) {
  static_cast<Engine*>(engine)->Work();
  return nullptr;
}

void Engine::Work() {
  UnshareDescriptors();
  WorkerContext context(files::ChunkSource::kCopiesOnly);
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    Item* item = TakeLocked(/*caller=*/false);
    if (item == nullptr) {
      if (stopping_) return;
      ++idle_;
      work_.wait(hold);
      --idle_;
      continue;
    }
    hold.unlock();
    RunItem(&context, item);
    hold.lock();
  }
}

void Engine::MaybeStartWorkers() {
  if (jobs_ <= 1 || start_failed_ || workers_.size() >= jobs_) return;
  size_t queued;
  unsigned idle;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queued = directories_.size() + others_.size();
    idle = idle_;
  }
  // No more threads than there is work for.
  while (workers_.size() < jobs_ && queued > idle) {
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, &Engine::WorkerMain, this);
    if (error != 0) {
      start_failed_ = true;
      start_error_ = error;
      LOG(WARNING) << "Could not start more than " << workers_.size() << " of " << jobs_
                   << " threads (" << strerror(error) << "); going on with "
                   << (workers_.empty() ? std::string("the calling thread")
                                        : std::to_string(workers_.size()));
      return;
    }
    workers_.push_back(thread);
    ++threads_started_;
    --queued;
  }
}

void Engine::StopWorkers() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (pthread_t thread : workers_) pthread_join(thread, nullptr);
  workers_.clear();
  for (Item* item : directories_) delete item;
  for (Item* item : others_) delete item;
  directories_.clear();
  others_.clear();
}

// ---------------------------------------------------------------------------
// The calling thread.

template <typename Ready>
void Engine::WaitUntil(Ready ready) {
  if (ready()) return;
  MaybeStartWorkers();
  // Alone (one thread, or none could be started) the calling thread runs
  // the items itself, the most needed first.
  const bool alone = jobs_ <= 1 || (start_failed_ && workers_.empty());
  if (alone) {
    while (!ready()) {
      Item* item;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        item = TakeLocked(/*caller=*/true);
      }
      if (item == nullptr) break;  // Cannot happen: what is waited for is queued.
      RunItem(Own(), item);
      PassOnProgress(false);
    }
    return;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  caller_waiting_ = true;
  while (!ready()) {
    // Woken by what it waits for; by the clock only while there is
    // progress to show or threads still to start.
    if (progress_ == nullptr && (start_failed_ || workers_.size() == jobs_)) {
      ready_.wait(hold);
      continue;
    }
    ready_.wait_for(hold, kProgressInterval);
    hold.unlock();
    MaybeStartWorkers();
    PassOnProgress(false);
    hold.lock();
  }
  caller_waiting_ = false;
}

void Engine::MakeUrgent(Segment* segment) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Item* item = segment->queued;
    if (item == nullptr || item->urgent) return;
    directories_.erase(item);
    item->urgent = true;
    directories_.insert(item);
  }
  work_.notify_one();
}

void Engine::WakeIdleIfRoom() {
  if (held_entries_.load(std::memory_order_relaxed) >= held_budget_) return;
  bool wake;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    wake = idle_ > 0 && !directories_.empty();
  }
  if (wake) work_.notify_all();
}

WorkerContext* Engine::Own() {
  if (own_ == nullptr) {
    own_ = std::make_unique<WorkerContext>(jobs_ <= 1 ? files::ChunkSource::kMappingAllowed
                                                      : files::ChunkSource::kCopiesOnly);
    if (progress_ != nullptr) {
      own_->live = progress_;
      own_->told = &passed_bytes_;
    }
  }
  return own_.get();
}

void Engine::ListAhead() {
  while (held_entries_.load(std::memory_order_relaxed) < held_budget_) {
    Item* item;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (directories_.empty()) return;
      item = *directories_.begin();
      directories_.erase(directories_.begin());
      item->segment->queued = nullptr;
    }
    RunItem(Own(), item);
  }
}

std::string Engine::FullPath(const std::string& relative) const {
  if (relative.empty()) return root_base_.text();
  return root_base_.Join(relative).text();
}

void Engine::ReportUnlisted(const std::string& relative, int /*error*/) {
  LOG(ERROR) << "Could not read " << base::PathForReadError(FullPath(relative));
  if (on_unreadable_) on_unreadable_(files::FsPath(relative), /*directory=*/true);
}

void Engine::FileDone(bool hashed) {
  PassOnProgress(false);
  ++files_done_;
  if (hashed) ++files_hashed_;
  if (progress_ != nullptr && begun_) progress_->FileDone(hashed);
}

void Engine::ReportFile(const DirNode& dir, const ListedEntry& entry, const Outcome& outcome) {
  if (outcome.hashed && encoder_ != nullptr && !outcome.changed_while_read && !outcome.not_text) {
    // The common case: the record was made where the file was hashed.
    on_record_text_(outcome.root);
    reported_bytes_ += outcome.bytes;
    FileDone(true);
    return;
  }
  const std::string relative = dir.PathOf(entry.name);
  if (!outcome.hashed) {
    LOG(ERROR) << "Could not read " << base::PathForReadError(FullPath(relative));
    if (on_unreadable_) on_unreadable_(files::FsPath(relative), /*directory=*/false);
  } else {
    if (outcome.changed_while_read) {
      LOG(WARNING) << "File changed while it was read; recorded as read: "
                   << base::PathWithBytesShown(FullPath(relative));
    }
    if (encoder_ != nullptr ? outcome.not_text : !base::ReadsBackUnchanged(relative, nullptr)) {
      LOG(WARNING) << "Path recorded with U+FFFD in place of bytes that are not UTF-8 "
                      "text or are noncharacters: "
                   << base::PathWithBytesShown(FullPath(relative));
    }
    if (encoder_ != nullptr) {
      on_record_text_(outcome.root);
    } else {
      on_record_(files::FsPath(relative), outcome.root);
    }
  }
  reported_bytes_ += outcome.bytes;
  FileDone(outcome.hashed);
}

void Engine::PassOnProgress(bool force) {
  if (progress_ == nullptr) return;
  if (!begun_) {
    // The count as it grew, in a few steps: a sink redraws on its own
    // clock, as calls come.
    const uint64_t found = entries_found_.load(std::memory_order_relaxed);
    if (found > told_entries_ && own_ == nullptr) {
      const uint64_t step = std::max<uint64_t>(1, (found - told_entries_) / 16);
      for (uint64_t at = told_entries_ + step; at < found; at += step) progress_->EntriesFound(at);
      progress_->EntriesFound(found);
    }
    told_entries_ = found;
    if (!force && directories_open_.load(std::memory_order_acquire) != 0) return;
    // Every directory known is listed: the totals are known, but for the
    // sizes of files not opened yet.
    begun_ = true;
    progress_->Begin(entries_found_.load(std::memory_order_relaxed),
                     bytes_planned_.load(std::memory_order_relaxed));
    for (uint64_t i = 0; i < files_done_; ++i) progress_->FileDone(i < files_hashed_);
  }
  // What was hashed is told as it goes (on the calling thread itself, by
  // the reads) or now and then from the count, and at the latest when its
  // file is done; the count never runs behind what has been reported.
  uint64_t now = reported_bytes_;
  if (own_ == nullptr) now = std::max(now, bytes_hashed_.load(std::memory_order_relaxed));
  if (now > passed_bytes_) progress_->BytesRead(now - passed_bytes_);
  passed_bytes_ = now;
}

void Engine::Merge(const SegmentRef& root) {
  struct Frame {
    SegmentRef segment;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const SegmentRef& segment) {
    Segment* const raw = segment.get();
    if (!raw->listed.load(std::memory_order_acquire)) MakeUrgent(raw);
    WaitUntil([raw] { return raw->listed.load(std::memory_order_acquire); });
    if (segment->unlisted || segment->broken_off) {
      ReportUnlisted(segment->node->path, segment->error);
    }
    stack.push_back(Frame{segment, 0});
  };
  enter(root);
  if (lazy_files_) ListAhead();
  while (!stack.empty()) {
    Frame& frame = stack.back();
    Segment& segment = *frame.segment;
    if (frame.next >= segment.entries.size()) {
      stack.pop_back();
      if (lazy_files_) {
        ListAhead();
      } else {
        WakeIdleIfRoom();
      }
      continue;
    }
    const size_t i = frame.next++;
    Range& range = segment.ranges[i / kRangeEntries];
    if (i % kRangeEntries == 0 && !lazy_files_) {
      WaitUntil([&range] { return range.pending.load(std::memory_order_acquire) == 0; });
    }
    Outcome& outcome = segment.outcomes[i];
    switch (outcome.kind) {
      case Outcome::Kind::kNothing:
        break;
      case Outcome::Kind::kFile:
        if (lazy_files_) {
          WorkerContext* own = Own();
          const int fd = ReachDirectory(own, *segment.node);
          if (fd < 0) {
            outcome.error = errno;
          } else {
            HashFile(own, frame.segment, i / kRangeEntries, i, fd);
          }
        }
        ReportFile(*segment.node, segment.entries[i], outcome);
        break;
      case Outcome::Kind::kUnlisted:
        ReportUnlisted(segment.node->PathOf(segment.entries[i].name), outcome.error);
        break;
      case Outcome::Kind::kDirectory: {
        SegmentRef child = std::move(outcome.child);
        enter(child);
        break;
      }
      case Outcome::Kind::kThroughLink: {
        SegmentRef child = std::move(outcome.child);
        if (!bound_.Admit(outcome.child_node->id)) {
          if (child != nullptr) child->dropped.store(true, std::memory_order_relaxed);
          LOG(ERROR) << "Not walked, directory already entered " << walk::kMaxLinkEntries
                     << " times: " << base::PathWithBytesShown(FullPath(outcome.child_node->path));
          break;
        }
        if (child == nullptr) {
          // No worker guessed it in; it is needed now.
          child = std::make_shared<Segment>(outcome.child_node);
          PushDirectory(child, /*urgent=*/true);
        }
        enter(child);
        break;
      }
    }
  }
}

bool Engine::Run() {
  // The root is opened here first: its identity is what every later open
  // of it must find, and a root on a pseudo file system is not walked.
  {
    files::DirChain first;
    const int fd = first.Reset(root_);
    if (fd < 0 || files::IsOnKernelPseudoFileSystem(fd)) {
      LOG(ERROR) << "Could not read " << base::PathForReadError(root_base_.text());
      if (on_unreadable_) on_unreadable_(files::FsPath(), /*directory=*/true);
      if (progress_ != nullptr) {
        progress_->Begin(0, 0);
        progress_->End();
      }
      return false;
    }
    root_id_ = first.id(0);
  }
  auto root = std::make_shared<Segment>(walk::MakeRootNode(root_id_, root_.HasParentReference()));
  PushDirectory(root, /*urgent=*/true);
  Merge(root);
  PassOnProgress(true);
  if (progress_ != nullptr) progress_->End();
  StopWorkers();
  return !root->unlisted;
}

}  // namespace

bool HashTree(const files::FsPath& root, const HashTreeOptions& options,
              const RecordFn& on_record, const UnreadableFn& on_unreadable) {
  Engine engine(root, options, on_record, on_unreadable);
  const bool listed = engine.Run();
  if (options.threads_started != nullptr) *options.threads_started = engine.threads_started();
  return listed;
}

}  // namespace payload
