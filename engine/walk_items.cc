// The walking Engine's items, run on whichever thread takes them: a
// worker, or the calling thread when it is alone. They touch only what
// belongs to them and publish it.
#include "engine/walk_engine.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>


namespace payload {
namespace walk_engine {

void Engine::RunItem(WorkerContext* context, Item* item) {
  std::unique_ptr<Item> owned(item);
  switch (item->kind) {
    case Item::Kind::kDirectory:
      ListDirectory(context, item->segment);
      break;
    case Item::Kind::kChildren: {
      const SegmentRef child = TakeLateChild(&owned);
      if (child != nullptr) ListDirectory(context, child);
      break;
    }
    case Item::Kind::kRange: {
      const SegmentRef& segment = item->segment;
      const int fd = segment->dropped.load(std::memory_order_relaxed)
                         ? -1
                         : ReachDirectory(context, *segment->node);
      HashRange(context, segment, item->range, fd);
      break;
    }
    case Item::Kind::kPiece:
      HashPiece(context, item->join, item->piece);
      break;
    case Item::Kind::kWhole:
      HashHandedOn(context, item->segment, item->range, item->entry);
      break;
  }
}

void Engine::ListDirectory(WorkerContext* context, const SegmentRef& first) {
  // Depth-first: the thread that lists a directory goes on with its first
  // subdirectory, which its chain of descriptors reaches in one step, as
  // long as few entries wait; the others are queued for whoever is free. A
  // chain of directories is then walked by one thread, not by each thread
  // reopening it from the root.
  SegmentRef next = first;
  while (next != nullptr) {
    SegmentRef current = std::move(next);
    next = ListOne(context, current);
    directories_open_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

SegmentRef Engine::ListOne(WorkerContext* context, const SegmentRef& segment) {
  const int fd = OpenToList(context, *segment);
  if (fd < 0) {
    segment->unlisted = true;
    segment->range_count = 0;
    PublishListed(*segment);
    return nullptr;
  }
  ReadListing(context, *segment, fd);
  uint64_t found_before = 0;
  const uint64_t files = PlanEntries(context->chain, segment, &found_before);
  // Read before the merge may see the directory, and move next_child.
  const bool late = late_children_ && segment->next_child < segment->entries.size();
  PublishListed(*segment);
  if (context->progress != nullptr) {
    for (uint64_t i = 1; i <= files; ++i) context->progress->EntriesFound(found_before + i);
  }
  // Subdirectories first, so that their listing goes on while the files
  // here are hashed; then the other ranges for whoever is free; the first
  // range here, on the descriptor this thread holds. On one thread the
  // files are hashed as the output reaches them instead.
  SegmentRef continued = QueueSubdirectories(segment, late);
  if (!lazy_files_) HashOrQueueRanges(context, segment, fd);
  return continued;
}

int Engine::OpenToList(WorkerContext* context, const Segment& segment) {
  if (segment.dropped.load(std::memory_order_relaxed)) {
    errno = ECANCELED;
    return -1;
  }
  return OpenDirectoryToList(context, *segment.node);
}

void Engine::ReadListing(WorkerContext* context, Segment& segment, int fd) {
  ListDirectoryInto(context, segment, fd, excludes_, scope_, progress_ != nullptr);
  CountHeld(segment, segment.entries.size());
}

void Engine::CountHeld(Segment& segment, size_t count) {
  segment.held = &held_entries_;
  segment.held_count = count;
  const size_t held = held_entries_.fetch_add(count, std::memory_order_relaxed) + count;
  size_t peak = peak_held_entries_.load(std::memory_order_relaxed);
  while (held > peak &&
         !peak_held_entries_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

uint64_t Engine::PlanEntries(const files::DirChain& way, const SegmentRef& segment,
                             uint64_t* found_before) {
  const size_t count = segment->entries.size();
  segment->outcomes.resize(count);
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    if (segment->entries.is_dir(i)) {
      PlanSubdirectory(way, segment, i);
    } else {
      segment->outcomes[i].kind = Outcome::Kind::kFile;
      ++files;
      bytes += segment->entries.file_size(i);
    }
  }
  segment->next_child = late_children_ ? NextLateChild(*segment, 0) : count;
  *found_before = entries_found_.fetch_add(files, std::memory_order_relaxed);
  bytes_planned_.fetch_add(bytes, std::memory_order_relaxed);
  // Each range waits for its own item.
  CutIntoRanges(segment.get(), 1);
  return files;
}

void Engine::PublishListed(Segment& segment) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    segment.listed.store(true, std::memory_order_release);
  }
  ready_.notify_one();
}

SegmentRef Engine::QueueSubdirectories(const SegmentRef& segment, bool late) {
  SegmentRef continued;
  const bool room = held_entries_.load(std::memory_order_relaxed) < held_budget_;
  // The merge may reach the late ones from the moment the directory was
  // published: they are made under the lock, whoever makes them.
  // Queued under the same lock, so that the merge, when it makes the last
  // of them itself, finds the item to take back.
  if (late) {
    bool queued_any = false;
    Queued queued;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const size_t first = segment->next_child;
      if (room && first < segment->entries.size()) {
        continued = MakeLateChildLocked(segment.get(), first);
        directories_open_.fetch_add(1, std::memory_order_acq_rel);
      }
      if (segment->next_child < segment->entries.size()) {
        Item* children = NewItem(
            Item::Kind::kChildren,
            segment->node->PathOf(segment->entries.name(segment->next_child)) + '/');
        children->segment = segment;
        directories_open_.fetch_add(1, std::memory_order_acq_rel);
        queued = QueueLocked(children);
        queued_any = true;
      }
    }
    if (queued_any) TellQueued(queued);
  }
  for (const Outcome& outcome : segment->outcomes) {
    // The late ones were made and queued above, or are still to be.
    if (outcome.kind == Outcome::Kind::kDirectory && late_children_) continue;
    if (outcome.child == nullptr) continue;
    if (continued == nullptr && room) {
      continued = outcome.child;
      directories_open_.fetch_add(1, std::memory_order_acq_rel);
      continue;
    }
    PushDirectory(outcome.child, /*urgent=*/false);
  }
  return continued;
}

size_t Engine::NextLateChild(const Segment& segment, size_t from) {
  const size_t count = segment.outcomes.size();
  for (size_t i = from; i < count; ++i) {
    if (segment.outcomes[i].kind == Outcome::Kind::kDirectory) return i;
  }
  return count;
}

SegmentRef Engine::MakeLateChildLocked(Segment* segment, size_t entry) {
  ENSURE(entry == segment->next_child) << "a subdirectory made out of order";
  Outcome& outcome = segment->outcomes[entry];
  outcome.child = std::make_shared<Segment>(ChildNode(*segment, entry));
  segment->next_child = NextLateChild(*segment, entry + 1);
  return outcome.child;
}

SegmentRef Engine::TakeLateChild(std::unique_ptr<Item>* item) {
  Segment* parent = (*item)->segment.get();
  SegmentRef child;
  bool requeued = false;
  Queued queued;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (parent->next_child < parent->entries.size()) {
      child = MakeLateChildLocked(parent, parent->next_child);
      directories_open_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (parent->next_child < parent->entries.size()) {
      Item* back = item->release();
      back->key = parent->node->PathOf(parent->entries.name(parent->next_child)) + '/';
      queued = QueueLocked(back);
      requeued = true;
    }
  }
  if (requeued) {
    TellQueued(queued);
  } else {
    directories_open_.fetch_sub(1, std::memory_order_acq_rel);
  }
  return child;
}

SegmentRef Engine::LateChildFor(const SegmentRef& segment, size_t entry) {
  Outcome& outcome = segment->outcomes[entry];
  SegmentRef child;
  Item* spent = nullptr;
  bool made_here = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (entry < segment->next_child) {
      child = std::move(outcome.child);
    } else {
      child = MakeLateChildLocked(segment.get(), entry);
      outcome.child.reset();
      made_here = true;
      // The merge made the last one: the item that would make the rest
      // has none left, and would hold the directory until it is taken.
      if (segment->next_child >= segment->entries.size() && segment->children_queued != nullptr) {
        spent = segment->children_queued;
        UnqueueDirectoryLocked(spent);
      }
    }
  }
  if (made_here) PushDirectory(child, /*urgent=*/true);
  if (spent != nullptr) {
    delete spent;
    directories_open_.fetch_sub(1, std::memory_order_acq_rel);
  }
  return child;
}

void Engine::HashOrQueueRanges(WorkerContext* context, const SegmentRef& segment, int fd) {
  // With lanes to other processes, every range is queued, for whichever
  // executor is free: here or there.
  const size_t first_queued = remote_ != nullptr ? 0 : 1;
  for (size_t r = first_queued; r < segment->range_count; ++r) {
    Item* item = NewItem(Item::Kind::kRange,
                         segment->node->PathOf(segment->entries.name(r * kRangeEntries)));
    item->segment = segment;
    item->range = r;
    Push(item);
  }
  if (first_queued > 0 && segment->range_count > 0) HashRange(context, segment, 0, fd);
}

bool Engine::GuessLinkEntry(const files::DirId& id) {
  std::lock_guard<std::mutex> hold(guesses_mutex_);
  size_t& guessed = guesses_[{id.device, id.inode}];
  if (guessed >= walk::kMaxLinkEntries) return false;
  ++guessed;
  return true;
}

void Engine::PlanSubdirectory(const files::DirChain& way, const SegmentRef& segment, size_t entry) {
  Outcome& outcome = segment->outcomes[entry];
  DirNodeRef child;
  // A late child's node is made with its segment; a link's is needed now.
  outcome.kind =
      JudgeSubdirectory(way, *segment, entry, one_file_system_, late_children_ ? nullptr : &child);
  if (outcome.kind == Outcome::Kind::kThroughLink && child == nullptr) {
    child = ChildNode(*segment, entry);
  }
  PlanChild(std::move(child), &outcome);
}

void Engine::PlanChild(DirNodeRef child, Outcome* outcome) {
  if (outcome->kind == Outcome::Kind::kDirectory) {
    // A late child is made from its entry (MakeLateChildLocked).
    if (!late_children_) outcome->child = std::make_shared<Segment>(std::move(child));
  } else if (outcome->kind == Outcome::Kind::kThroughLink) {
    if (GuessLinkEntry(child->id)) outcome->child = std::make_shared<Segment>(child);
    outcome->child_node = std::move(child);
  }
}

void Engine::HashRange(WorkerContext* context, const SegmentRef& segment, size_t range,
                       int dir_fd) {
  const Range& span = segment->ranges[range];
  // A directory that cannot be reached again leaves its files unread.
  for (size_t i = span.begin; i < span.end && dir_fd >= 0; ++i) {
    if (segment->outcomes[i].kind == Outcome::Kind::kFile)
      HashFile(context, segment, range, i, dir_fd, /*batched=*/true);
  }
  // The range's outcomes are whole before it is done.
  FlushBatch(context, *segment);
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

void Engine::HashFile(WorkerContext* context, const SegmentRef& segment, size_t range, size_t entry,
                      int dir_fd, bool batched) {
  files::OpenFile open;
  if (!OpenListedFile(context, *segment, entry, dir_fd, &open)) return;
  // A large file is handed on, whole or in pieces, to whoever is free: a
  // range of such files would otherwise keep one executor busy while
  // others wait. It is queued, whole or every piece of it, so that this
  // range goes on handing out work rather than reading any of it first.
  if (pieces_allowed_ && IsHandedOnBySize(open.status())) {
    HandOn(segment, range, entry, open.status());
    return;
  }
  if (batched) {
    ReadIntoBatch(context, open, *segment, entry);
  } else {
    ReadAndEncode(context, open, *segment, entry);
  }
}

void Engine::HandOn(const SegmentRef& segment, size_t range, size_t entry,
                    const struct stat& status) {
  const PlannedFile planned{static_cast<uint64_t>(status.st_size),
                            static_cast<uint64_t>(status.st_blocks) * 512};
  if (SplitsIntoPieces(planned)) {
    PlanPieces(segment, range, entry, status);
    return;
  }
  segment->ranges[range].pending.fetch_add(1, std::memory_order_relaxed);
  Item* item = NewItem(Item::Kind::kWhole, segment->node->PathOf(segment->entries.name(entry)));
  item->segment = segment;
  item->entry = entry;
  item->range = range;
  Push(item);
}

void Engine::PlanPieces(const SegmentRef& segment, size_t range, size_t entry,
                        const struct stat& status) {
  auto join = std::make_shared<FileJoin>();
  join->segment = segment;
  join->entry = entry;
  join->range = range;
  join->status = status;
  join->pieces =
      static_cast<size_t>((static_cast<uint64_t>(status.st_size) + kPieceBytes - 1) / kPieceBytes);
  join->in_place = true;
  segment->ranges[range].pending.fetch_add(1, std::memory_order_relaxed);
  const std::string key = segment->node->PathOf(segment->entries.name(entry));
  for (size_t piece = 0; piece < join->pieces; ++piece) {
    Item* item = NewItem(Item::Kind::kPiece, key);
    item->offset = piece * kPieceBytes;
    item->join = join;
    item->piece = piece;
    Push(item);
  }
}

void Engine::HashHandedOn(WorkerContext* context, const SegmentRef& segment, size_t range,
                          size_t entry) {
  ReadWholeAgain(context, *segment, entry);
  RangeDone(segment, range);
}

void Engine::HashPiece(WorkerContext* context, const std::shared_ptr<FileJoin>& join,
                       size_t piece) {
  std::vector<SubtreeDigest> digests;
  uint64_t bytes = 0;
  const bool read = HashPieceDigests(context, *join, piece, &digests, &bytes);
  join->bytes.fetch_add(bytes, std::memory_order_relaxed);
  Deliver(context, join, piece, /*changed=*/!read, read ? &digests : nullptr);
}

void Engine::Deliver(WorkerContext* context, const std::shared_ptr<FileJoin>& join, size_t piece,
                     bool changed, std::vector<SubtreeDigest>* digests) {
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
  // Every piece has been read: none reads the mapping any more.
  join->mapping.Unmap();
  Outcome& outcome = join->segment->outcomes[join->entry];
  outcome.bytes = join->bytes.load(std::memory_order_relaxed);
  if (!join->changed) {
    outcome.hashed = true;
    outcome.SetDigest(join->tree.Finish());
    Encode(*join->segment, join->entry);
  } else {
    // The file is not what it was when its pieces were planned: read it
    // again whole, as one pass does, and let that pass decide.
    ReadWholeAgain(context, *join->segment, join->entry);
  }
  RangeDone(join->segment, join->range);
}

}  // namespace walk_engine
}  // namespace payload
