// The walking Engine behind HashTree (hash_tree.h), internal to engine/:
// it lists the directories of a walk, queues its items (a directory, a
// range of its entries, a piece of a large file, a file read whole) for a
// pool of threads and for lanes to other processes, and merges what they
// leave in path order on the calling thread.
//
// walk_items.cc runs items (on any thread), work_queue.cc holds the queue
// and the threads, ordered_merge.cc is the calling thread's side and
// remote_lanes.cc carries items to other processes. What the items share
// with a server of another process's batches is EntryHasher's.
#ifndef ENGINE_WALK_ENGINE_H_
#define ENGINE_WALK_ENGINE_H_

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/entry_hasher.h"
#include "engine/hash_tree.h"
#include "engine/progress_sink.h"
#include "engine/remote_wire.h"
#include "engine/remote_work.h"
#include "engine/work_items.h"
#include "files/descriptor_budget.h"
#include "files/dir_chain.h"
#include "files/path.h"
#include "walk/link_bound.h"
#include "walk/path_scope.h"

namespace payload {
namespace walk_engine {

// Items carried to another process at once: up to this many files' worth
// of ranges. A piece or a file read whole travels alone: it is hashing
// enough for one batch, and a second one behind it on the same executor
// would be the last to end while others wait.
constexpr size_t kRemoteBatchWeight = 2 * kRangeEntries;

// Threads that carry the lanes to other processes, besides the walk's
// own: they only build requests and put replies in place, while the
// hashing is done on the other side, so a few more than the walk's
// threads keep any number of lanes fed.
constexpr unsigned kExtraLaneThreads = 3;

// The lane threads for `lanes` lanes on a walk of `jobs` threads.
inline unsigned LaneThreadsFor(unsigned lanes, unsigned jobs) {
  return std::min(lanes, jobs + kExtraLaneThreads);
}

// One walk of the tree below `root`: Run lists, hashes and reports it all.
class Engine : private EntryHasher, private LaneReplies {
 public:
  Engine(const files::FsPath& root, const HashTreeOptions& options, const RecordFn& on_record,
         const UnreadableFn& on_unreadable)
      : EntryHasher(
            root, options.jobs,
            options.encoder != nullptr && options.on_record_text ? options.encoder : nullptr),
        warn_when_fewer_start_(options.warn_when_fewer_start),
        remote_(options.remote),
        remote_lists_(options.remote != nullptr && options.remote_lists),
        remote_only_(remote_lists_ && options.remote_only),
        late_children_(!remote_lists_),
        pieces_allowed_(jobs_ > 1 || remote_ != nullptr),
        lazy_files_(jobs_ <= 1 && options.progress != nullptr && remote_ == nullptr),
        held_budget_(options.held_entries_budget != 0 ? options.held_entries_budget
                     : options.progress != nullptr || remote_ != nullptr ? kHeldEntriesBudget
                                                                         : kQuietHeldEntriesBudget),
        progress_(options.progress),
        excludes_(options.excludes),
        one_file_system_(options.one_file_system),
        on_not_entered_(options.on_not_entered),
        scope_(options.scope),
        on_record_text_(options.on_record_text),
        record_text_check_(options.record_text_check),
        on_record_(on_record),
        on_unreadable_(on_unreadable),
        lane_threads_wanted_(remote_ != nullptr ? LaneThreadsFor(remote_->lanes(), jobs_) : 0) {
    // Counted as the walk starts, with whatever the caller and the run
    // hold open by then: the threads and their chains are fitted to what
    // is free, not to the limit, so that no file is lost for want of a
    // descriptor.
    descriptor_room_ = files::CountDescriptors();
    descriptors_fit_ = files::ShareDescriptors(
        descriptor_room_.free, jobs_ + lane_threads_wanted_, &descriptors_);
    workers_allowed_ = remote_only_ ? 0 : std::min(jobs_, descriptors_.threads);
  }

  ~Engine() { StopWorkers(); }

  bool Run();
  unsigned threads_started() const { return threads_started_; }
  unsigned lane_threads_started() const { return lane_threads_started_; }
  size_t peak_held_entries() const { return peak_held_entries_.load(std::memory_order_relaxed); }

 private:
  // --- Items, on any thread. ---
  void RunItem(WorkerContext* context, Item* item);
  void ListDirectory(WorkerContext* context, const SegmentRef& first);
  // Lists one directory; returns the subdirectory to list next on this
  // thread, or null.
  SegmentRef ListOne(WorkerContext* context, const SegmentRef& segment);
  // The descriptor of `segment`'s directory to list it on; -1 with errno
  // when it is not to be listed or cannot be reached.
  int OpenToList(WorkerContext* context, const Segment& segment);
  // Lists the directory open at `fd` into `segment`'s entries, sorted and
  // with what the scope leaves out taken out, and counts them held.
  void ReadListing(WorkerContext* context, Segment& segment, int fd);
  // Counts `count` entries of `segment` held until it goes.
  void CountHeld(Segment& segment, size_t count);
  // Decides what each listed entry is to become and cuts the entries into
  // ranges; returns the files among them, and their count before these in
  // *found_before.
  uint64_t PlanEntries(const files::DirChain& way, const SegmentRef& segment,
                       uint64_t* found_before);
  // Lets the calling thread see that `segment` is listed (or not).
  void PublishListed(Segment& segment);
  // Queues `segment`'s subdirectories to be listed, but the one returned,
  // which this thread lists next (null when none is, or there is no room).
  // `late`: some get their segments only now (Segment::next_child).
  SegmentRef QueueSubdirectories(const SegmentRef& segment, bool late);
  // The first entry of `segment` from `from` on that is a subdirectory
  // to walk (with late_children_, made only as it is about to be listed);
  // its count of entries when none is.
  static size_t NextLateChild(const Segment& segment, size_t from);
  // Makes the segment of `segment`'s entry `entry`, the subdirectory at
  // its next_child, and moves next_child past it. REQUIRES: mutex_ held.
  SegmentRef MakeLateChildLocked(Segment* segment, size_t entry);
  // A kChildren item taken: makes the next subdirectory's segment and puts
  // the item back into the queue for those after it; returns the segment,
  // counted open, or null when the merge has made them all.
  SegmentRef TakeLateChild(std::unique_ptr<Item>* item);
  // The merge has reached the subdirectory `entry` of `segment`: its
  // segment, made now if it was not yet, and queued as needed at once.
  SegmentRef LateChildFor(const SegmentRef& segment, size_t entry);
  // Queues `segment`'s ranges of files and hashes the first one here, on
  // `fd`, where no lanes to other processes could take it.
  void HashOrQueueRanges(WorkerContext* context, const SegmentRef& segment, int fd);
  // The outcome of a guessed or a planned subdirectory.
  // `way` holds the directories from the root to the segment's, as the
  // listing reached it.
  void PlanSubdirectory(const files::DirChain& way, const SegmentRef& segment, size_t entry);
  // Makes the segment a directory judged kDirectory or kThroughLink goes
  // to, `child` (for a link, only when it may be guessed in).
  void PlanChild(DirNodeRef child, Outcome* outcome);
  bool GuessLinkEntry(const files::DirId& id);
  void HashRange(WorkerContext* context, const SegmentRef& segment, size_t range, int dir_fd);
  // `batched`: a small file's root may be left owed in the context's batch
  // (EntryHasher::ReadIntoBatch), for the range to flush before it is done.
  void HashFile(WorkerContext* context, const SegmentRef& segment, size_t range, size_t entry,
                int dir_fd, bool batched);
  // Reads whole the file `entry` of `segment`, handed on by its range.
  void HashHandedOn(WorkerContext* context, const SegmentRef& segment, size_t range, size_t entry);
  void HashPiece(WorkerContext* context, const std::shared_ptr<FileJoin>& join, size_t piece);
  // Queues a file of `status` (at least kHandedOnBytes) for whoever is
  // free: its pieces when it splits into them, else the file to read whole.
  void HandOn(const SegmentRef& segment, size_t range, size_t entry, const struct stat& status);
  // Cuts the file `entry` of `segment`, as `status` shows it, into pieces
  // and queues them all.
  void PlanPieces(const SegmentRef& segment, size_t range, size_t entry, const struct stat& status);
  void Deliver(WorkerContext* context, const std::shared_ptr<FileJoin>& join, size_t piece,
               bool changed, std::vector<SubtreeDigest>* digests);
  void RangeDone(const SegmentRef& segment, size_t range);

  // --- The queue. ---
  Item* NewItem(Item::Kind kind, std::string key);
  void Push(Item* item);
  // What queueing an item calls for once the lock is let go.
  struct Queued {
    bool for_lanes = false;
    bool wake_caller = false;
  };
  // Queues `item` (whoever takes it may end it as soon as the lock is let
  // go); then TellQueued. REQUIRES: mutex_ held.
  Queued QueueLocked(Item* item);
  void TellQueued(const Queued& queued);
  void PushDirectory(const SegmentRef& segment, bool urgent);
  // The next item a thread may take, or null. REQUIRES: mutex_ held.
  Item* TakeLocked(bool caller);
  // Takes the directory or kChildren item `item` out of directories_.
  // REQUIRES: mutex_ held.
  void UnqueueDirectoryLocked(Item* item);
  void Work();
  static void* WorkerMain(void* engine);
  void MaybeStartWorkers();
  void StopWorkers();
  void Notify();

  // --- Lanes to other processes (remote_lanes.cc). ---
  void StartLanes();
  static void* LaneMain(void* engine);
  // A lane thread: sends batches on the lanes that have none out and puts
  // in place the replies that came, whichever lane they came on.
  void LaneWork();
  // Up to kRemoteBatchWeight of ranges, wholes and pieces, in order, into
  // *batch. REQUIRES: mutex_ held.
  void TakeBatchLocked(std::vector<Item*>* batch);
  // Sends *batch on `lane`, which has none out; what needs no executor is
  // done here. Returns false when nothing was sent, and the lane is idle.
  bool SendBatch(WorkerContext* context, unsigned lane, std::vector<Item*>* batch);
  // Puts in place the reply to the batch out on `lane`, or does its items
  // here when the lane is gone or the reply cannot be; deletes them.
  void TakeReply(WorkerContext* context, unsigned lane, bool ok, std::string reply);
  // Counts a lane back from being out. REQUIRES: mutex_ held.
  void LaneBackLocked();
  // LaneReplies: queues a reply for a lane thread.
  void Replied(unsigned lane, bool ok, std::string reply) override;
  // Takes in the reply to a directory sent whole, from *in; false, with
  // nothing changed, when it cannot be one.
  struct ListedReply;
  bool ReadListedReply(remote_wire::Reader* in, const std::shared_ptr<const std::string>& reply,
                       const Segment& segment, ListedReply* listed);
  // Puts a directory listed elsewhere in place, as a listing here would.
  void PlaceListed(const SegmentRef& segment, ListedReply* listed);
  // `sent`: the file entries each item's task sent, in order.
  bool ApplyReply(WorkerContext* context, const std::vector<Item*>& batch,
                  const std::vector<std::vector<size_t>>& sent,
                  const std::shared_ptr<const std::string>& reply);

  // A batch out on a lane: its items and the file entries each one's task
  // sent, which the reply answers in order.
  struct LaneBatch {
    std::vector<Item*> carried;
    std::vector<std::vector<size_t>> sent;
  };
  struct LaneReply {
    unsigned lane;
    bool ok;
    std::string reply;
  };

  // --- The calling thread. ---
  // A directory of the merge and the next of its entries to pass.
  struct MergeFrame {
    SegmentRef segment;
    size_t next = 0;
  };
  template <typename Ready>
  void WaitUntil(Ready ready);
  void Merge(const SegmentRef& root);
  // Waits until `segment` is listed, reports it when it could not be, and
  // makes it the directory the merge passes next.
  void EnterSegment(const SegmentRef& segment, std::vector<MergeFrame>* stack);
  // Passes the entry `entry` of `segment`; returns the directory to enter
  // next, or null.
  SegmentRef PassEntry(const SegmentRef& segment, size_t entry);
  // The directory a link leads to, if the ordered bound lets it be entered
  // from here (a guess it refuses is dropped); null otherwise.
  SegmentRef AdmitThroughLink(Outcome& outcome);
  void ReportFile(const DirNode& dir, std::string_view name, const Outcome& outcome);
  // Passes on the records another process made and joined.
  void ReportRun(RecordRun* run);
  void ReportUnlisted(const std::string& relative);
  std::string FullPath(const std::string& relative) const;
  void PassOnProgress(bool force);
  void FileDone(bool hashed);
  // Lets the directory item of `segment`, if still queued, be taken before
  // any other and whatever the entries held.
  void MakeUrgent(Segment* segment);
  // Wakes threads that wait for room to list more, when there is.
  void WakeIdleIfRoom();
  // The calling thread's context, for the items it runs itself; made on
  // first use.
  WorkerContext* CallerContext();
  std::unique_ptr<WorkerContext> caller_context_;
  // One thread, with a progress sink: lists queued directories while the
  // entries held allow, so that the totals are known early.
  void ListAhead();
  uint64_t reported_bytes_ = 0;
  uint64_t told_entries_ = 0;

  const bool warn_when_fewer_start_;
  RemoteLanes* const remote_;
  const bool remote_lists_;
  const bool remote_only_;
  // Subdirectories get their segments only as they are about to be listed
  // (Segment::next_child). Directories listed by other processes are
  // queued for the lanes as they are listed, which take them whole.
  const bool late_children_;
  // The excludes and scope a directory listed elsewhere is listed by, as
  // each such task carries them; made once, when lanes start.
  std::string listing_rules_text_;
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
  const RecordTextFn& on_record_text_;
  const RecordTextCheck record_text_check_;
  const RecordFn& on_record_;
  const UnreadableFn& on_unreadable_;
  const unsigned lane_threads_wanted_;

  std::mutex mutex_;
  std::condition_variable work_;            // An item was queued, room was made, or stop.
  std::condition_variable ready_;           // Something the calling thread waits for was published.
  std::condition_variable lane_work_;       // A lane may carry a queued item, a reply came, or stop.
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
  // Each lane's batch out, the lane thread's that sent it until its reply
  // is taken (the reply, queued under mutex_, orders the two).
  std::vector<LaneBatch> lane_batches_;
  // Lanes with no batch out, the lowest first; guarded by mutex_.
  std::priority_queue<unsigned, std::vector<unsigned>, std::greater<unsigned>> idle_lanes_;
  std::deque<LaneReply> lane_replies_;      // Replies not yet taken; guarded by mutex_.
  unsigned lanes_out_ = 0;                  // Batches out, or being sent; guarded by mutex_.
  bool start_failed_ = false;               // The calling thread's only.
  unsigned threads_started_ = 0;
  unsigned lane_threads_started_ = 0;
  // How the descriptors free at the start are shared; whether they were
  // enough for one thread (else Run walks nothing); and the threads of the
  // pool that fit them (at most jobs_).
  files::DescriptorRoom descriptor_room_;
  files::DescriptorShare descriptors_;
  bool descriptors_fit_ = true;
  unsigned workers_allowed_ = 1;

  std::mutex guesses_mutex_;
  std::map<std::pair<dev_t, ino_t>, size_t> guesses_;  // Guarded by guesses_mutex_.

  std::atomic<size_t> held_entries_{0};
  std::atomic<size_t> peak_held_entries_{0};
  std::atomic<size_t> directories_open_{0};  // Queued or running directory items.
  std::atomic<uint64_t> entries_found_{0};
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
