// The lanes to other processes, on the walking side: a few threads take
// ranges, files read whole and pieces from the queue, as a worker would,
// send them as one batch on a lane that has none out, and put each reply
// that comes back, on whichever lane, where the items would have put it.
// The threads are as few as the walk's own, and a few more, however many
// lanes there are: each holds no lane while its batch is out, so that
// hundreds of lanes need neither hundreds of threads nor their chains of
// directories. Directories are always listed here, so every decision the
// walk takes stays with this process.
#include <pthread.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/remote_wire.h"
#include "engine/walk_engine.h"
#include "walk/exclude.h"
#include "logging/log_line.h"

namespace payload {
namespace walk_engine {
namespace {

using remote_wire::FileState;
using remote_wire::Listing;
using remote_wire::Reader;
using remote_wire::Stop;
using remote_wire::Task;
using remote_wire::Writer;

// Directories a lane's own chain may hold: it opens one only when a lane
// is gone and its items are done here.
constexpr size_t kLaneHeldDirectories = 8;

// The way from the root to `node`, as the server rebuilds it: each
// directory's name, identity and whether a link led there.
void PutDirectory(Writer* out, const DirNode& node) {
  std::vector<const DirNode*> way;
  for (const DirNode* at = &node; at->parent != nullptr; at = at->parent.get()) way.push_back(at);
  const DirNode* root = way.empty() ? &node : way.back()->parent.get();
  out->Put<uint8_t>(root->parent_reference);
  out->Put<uint32_t>(static_cast<uint32_t>(way.size()));
  for (auto at = way.rbegin(); at != way.rend(); ++at) {
    const DirNode& dir = **at;
    const size_t skip = dir.parent->path.empty() ? 0 : dir.parent->path.size() + 1;
    out->PutString(std::string_view(dir.path).substr(skip));
    out->Put<uint64_t>(dir.id.device);
    out->Put<uint64_t>(dir.id.inode);
    out->Put<uint8_t>(dir.through_link && !dir.parent->through_link);
  }
}

// One file's outcome as a reply holds it.
struct FileReply {
  FileState state = FileState::kNotOpened;
  bool hashed = false;
  bool changed = false;
  bool not_text = false;
  uint64_t bytes = 0;
  std::string digest_or_record_text;  // The latter when the walk has an encoder.
  struct stat status = {};
};

struct PieceReply {
  bool read = false;
  uint64_t bytes = 0;
  std::vector<SubtreeDigest> digests;
};

// The file entries of `item` that its task sends, in order.
std::vector<size_t> FilesOf(const Item& item) {
  std::vector<size_t> files;
  if (item.kind == Item::Kind::kWhole) {
    files.push_back(item.entry);
    return files;
  }
  const Segment& segment = *item.segment;
  const Range& span = segment.ranges[item.range];
  for (size_t i = span.begin; i < span.end; ++i) {
    if (segment.outcomes[i].kind == Outcome::Kind::kFile) files.push_back(i);
  }
  return files;
}

// The outcome of a file read there into *file; false when what it holds
// cannot be taken in: what goes into the manifest or is compared as a root
// must be what a record or a root can be, whatever the other side ran.
bool ReadFileOutcome(Reader* in, RecordEncoder encoder, RecordTextCheck check, FileReply* file) {
  file->hashed = in->Get<uint8_t>() != 0;
  file->changed = in->Get<uint8_t>() != 0;
  file->not_text = in->Get<uint8_t>() != 0;
  file->bytes = in->Get<uint64_t>();
  file->digest_or_record_text = in->GetString();
  if (!file->hashed) return true;
  return encoder != nullptr ? check == nullptr || check(file->digest_or_record_text)
                            : file->digest_or_record_text.size() == kDigestLength;
}

// Puts a file's outcome read there in place; a record's text when the walk
// has an encoder, else a root.
void PlaceFileOutcome(bool encoded, FileReply* file, Outcome* outcome) {
  outcome->hashed = file->hashed;
  outcome->changed_while_read = file->changed;
  outcome->not_text = file->not_text;
  outcome->bytes += file->bytes;
  if (encoded) {
    outcome->SetRecordText(std::move(file->digest_or_record_text));
  } else {
    outcome->SetDigest(std::move(file->digest_or_record_text));
  }
}

// Only a large regular file is handed back: anything else is a garbled
// reply, and a size made up would plan pieces without end.
bool CanBeHandedBack(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_size >= static_cast<off_t>(kHandedOnBytes);
}

}  // namespace

// A directory listed by another process, as its reply says.
struct Engine::ListedReply {
  Listing listing = Listing::kUnlisted;
  uint64_t files = 0;
  uint64_t bytes_planned = 0;
  uint64_t held = 0;
  struct Entry {
    Stop stop = Stop::kFile;
    ListedEntry listed;
    FileReply file;
  };
  std::vector<Entry> entries;
  std::vector<RecordRun> runs;  // One more than the entries.
};

bool Engine::ReadListedReply(Reader* in, const std::shared_ptr<const std::string>& reply,
                             const Segment& segment, ListedReply* listed) {
  listed->listing = static_cast<Listing>(in->Get<uint8_t>());
  if (listed->listing == Listing::kUnlisted) return in->ok();
  if (listed->listing != Listing::kListed && listed->listing != Listing::kBrokenOff) return false;
  listed->files = in->Get<uint64_t>();
  listed->bytes_planned = in->Get<uint64_t>();
  listed->held = in->Get<uint64_t>();
  const uint32_t count = in->GetCount(4 + 8 + 4 + 4 + 1);
  listed->entries.resize(count);
  listed->runs.resize(size_t{count} + 1);
  uint64_t records = 0;
  auto read_run = [&](RecordRun* run) {
    const uint32_t in_run = in->Get<uint32_t>();
    run->bytes = in->Get<uint64_t>();
    run->texts = in->GetView();
    if (!run->texts.empty()) run->holder = reply;
    // Every text must be what a record can be, and the run just so many.
    std::string_view texts = run->texts;
    for (uint32_t r = 0; r < in_run; ++r) {
      std::string_view text;
      if (!remote_wire::TakeFromRun(&texts, &text) || encoder_ == nullptr ||
          (record_text_check_ != nullptr && !record_text_check_(text))) {
        return false;
      }
    }
    run->records = in_run;
    records += in_run;
    return in->ok() && texts.empty();
  };
  std::string_view before;
  bool before_is_dir = false;
  for (uint32_t e = 0; e < count; ++e) {
    if (!read_run(&listed->runs[e])) return false;
    ListedReply::Entry& entry = listed->entries[e];
    entry.listed.name = in->GetString();
    entry.stop = static_cast<Stop>(in->Get<uint8_t>());
    ListedEntry& named = entry.listed;
    switch (entry.stop) {
      case Stop::kDirectory:
      case Stop::kThroughLink:
        named.is_dir = true;
        named.id.device = static_cast<dev_t>(in->Get<uint64_t>());
        named.id.inode = static_cast<ino_t>(in->Get<uint64_t>());
        named.is_link = in->Get<uint8_t>() != 0;
        // A directory reached through a link is one whose way holds one.
        if ((entry.stop == Stop::kThroughLink) != (named.is_link || segment.node->through_link)) {
          return false;
        }
        break;
      case Stop::kUnlisted:
      case Stop::kOtherFileSystem:
        named.is_dir = true;
        break;
      case Stop::kFile:
        if (!ReadFileOutcome(in, encoder_, record_text_check_, &entry.file)) return false;
        break;
      case Stop::kHandedOn:
        in->GetBytes(&entry.file.status, sizeof entry.file.status);
        named.type = S_IFREG;
        if (!CanBeHandedBack(entry.file.status)) return false;
        break;
      default:
        return false;
    }
    // Names a listing could give, each once and in the walk's order.
    if (!in->ok() || !remote_wire::IsEntryName(named.name) ||
        (e > 0 && !walk::NameSortsBefore(before, before_is_dir, named.name, named.is_dir))) {
      return false;
    }
    before = named.name;
    before_is_dir = named.is_dir;
  }
  if (!read_run(&listed->runs[count])) return false;
  return in->ok() && records <= listed->files && count <= listed->held &&
         listed->held - count >= records;
}

void Engine::PlaceListed(const SegmentRef& segment, ListedReply* listed) {
  Segment& placed = *segment;
  if (listed->listing == Listing::kUnlisted) {
    placed.unlisted = true;
    placed.range_count = 0;
    PublishListed(placed);
    directories_open_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  placed.broken_off = listed->listing == Listing::kBrokenOff;
  const size_t count = listed->entries.size();
  placed.outcomes.resize(count);
  uint64_t bytes = 0;  // Hashed there.
  for (size_t e = 0; e < count; ++e) {
    ListedReply::Entry& entry = listed->entries[e];
    placed.entries.Append(entry.listed);
    Outcome& outcome = placed.outcomes[e];
    switch (entry.stop) {
      case Stop::kDirectory:
      case Stop::kThroughLink: {
        outcome.kind = entry.stop == Stop::kDirectory ? Outcome::Kind::kDirectory
                                                      : Outcome::Kind::kThroughLink;
        PlanChild(walk::MakeChildNode(segment->node, entry.listed.name, entry.listed.id,
                                      entry.listed.is_link),
                  &outcome);
        break;
      }
      case Stop::kUnlisted:
        outcome.kind = Outcome::Kind::kUnlisted;
        break;
      case Stop::kOtherFileSystem:
        outcome.kind = Outcome::Kind::kOtherFileSystem;
        break;
      case Stop::kFile:
        outcome.kind = Outcome::Kind::kFile;
        bytes += entry.file.bytes;
        PlaceFileOutcome(encoder_ != nullptr, &entry.file, &outcome);
        break;
      case Stop::kHandedOn:
        outcome.kind = Outcome::Kind::kFile;
        break;
    }
  }
  for (const RecordRun& run : listed->runs) bytes += run.bytes;
  placed.runs = std::move(listed->runs);
  // Only the large files handed on below are still to come.
  CutIntoRanges(&placed, 0);
  CountHeld(placed, static_cast<size_t>(listed->held));
  entries_found_.fetch_add(listed->files, std::memory_order_relaxed);
  bytes_planned_.fetch_add(listed->bytes_planned, std::memory_order_relaxed);
  bytes_hashed_.fetch_add(bytes, std::memory_order_relaxed);
  // Large files are shared out before the merge may pass them.
  for (size_t e = 0; e < count; ++e) {
    if (listed->entries[e].stop == Stop::kHandedOn) {
      HandOn(segment, e / kRangeEntries, e, listed->entries[e].file.status);
    }
  }
  // Queued before the merge may pass them (and take them from their
  // outcomes): nothing holds it back once the directory is published.
  for (const Outcome& outcome : placed.outcomes) {
    if (outcome.child != nullptr) PushDirectory(outcome.child, /*urgent=*/false);
  }
  PublishListed(placed);
  directories_open_.fetch_sub(1, std::memory_order_acq_rel);
}

void Engine::StartLanes() {
  if (remote_ == nullptr) return;
  if (remote_lists_) {
    listing_rules_text_ = remote_wire::ListingRulesText(
        excludes_ != nullptr ? excludes_->Patterns() : std::vector<std::string>(),
        scope_ != nullptr ? scope_->parts() : std::vector<std::string>());
  }
  const unsigned lanes = remote_->lanes();
  lane_batches_.resize(lanes);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (unsigned lane = 0; lane < lanes; ++lane) idle_lanes_.push(lane);
  }
  for (unsigned started = 0; started < lane_threads_wanted_; ++started) {
    pthread_t thread;
    const int error = pthread_create(&thread, WorkerAttributes(), &Engine::LaneMain, this);
    if (error != 0) {
      if (warn_when_fewer_start_) {
        LOG(WARNING) << "Could not start more than " << started << " of " << lane_threads_wanted_
                     << " threads for the lanes to other processes (" << strerror(error)
                     << "); going on with " << started;
      }
      return;
    }
    lane_threads_.push_back(thread);
    ++lane_threads_started_;
  }
}

void* Engine::LaneMain(void* engine) {
  static_cast<Engine*>(engine)->LaneWork();
  return nullptr;
}

void Engine::LaneWork() {
  // Its chain opens a directory only when a lane is gone and its items are
  // done here; it shares the table, and the descriptors, with the workers.
  WorkerContext context(files::ChunkSource::kCopiesOnly,
                        std::min(kLaneHeldDirectories, descriptors_.shared_bound));
  std::vector<Item*> batch;
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    // Replies first: they free a lane, and the merge may wait for them.
    if (!lane_replies_.empty()) {
      LaneReply reply = std::move(lane_replies_.front());
      lane_replies_.pop_front();
      hold.unlock();
      TakeReply(&context, reply.lane, reply.ok, std::move(reply.reply));
      hold.lock();
      idle_lanes_.push(reply.lane);
      LaneBackLocked();
      continue;
    }
    if (!idle_lanes_.empty()) {
      TakeBatchLocked(&batch);
      if (!batch.empty()) {
        const unsigned lane = idle_lanes_.top();
        idle_lanes_.pop();
        ++lanes_out_;
        hold.unlock();
        const bool sent = SendBatch(&context, lane, &batch);
        hold.lock();
        if (!sent) {
          idle_lanes_.push(lane);
          LaneBackLocked();
        }
        continue;
      }
    }
    // What is out is always taken in before the threads end: its items
    // belong to the walk.
    if (stopping_ && lanes_out_ == 0) return;
    lane_work_.wait(hold);
  }
}

void Engine::LaneBackLocked() {
  --lanes_out_;
  // The others may have seen the stop while this lane was out, and wait
  // for it to end theirs.
  if (stopping_ && lanes_out_ == 0) lane_work_.notify_all();
}

void Engine::Replied(unsigned lane, bool ok, std::string reply) {
  // Told with the lock held: once the reply is taken the walk may end, and
  // the engine go, before a notice given after it would have returned.
  std::lock_guard<std::mutex> hold(mutex_);
  lane_replies_.push_back(LaneReply{lane, ok, std::move(reply)});
  lane_work_.notify_one();
}

void Engine::TakeBatchLocked(std::vector<Item*>* batch) {
  batch->clear();
  if (remote_lists_ && !directories_.empty()) {
    // A directory travels alone: what it holds is not known before it is
    // listed. Listed ahead of need only while few entries wait, as here.
    Item* item = *directories_.begin();
    if (item->urgent || held_entries_.load(std::memory_order_relaxed) < held_budget_) {
      UnqueueDirectoryLocked(item);
      batch->push_back(item);
      return;
    }
  }
  size_t weight = 0;
  while (!others_.empty() && weight < kRemoteBatchWeight) {
    Item* item = *others_.begin();
    others_.erase(others_.begin());
    batch->push_back(item);
    weight += item->kind == Item::Kind::kRange ? item->segment->ranges[item->range].end -
                                                     item->segment->ranges[item->range].begin
                                               : kRemoteBatchWeight;
  }
}

bool Engine::SendBatch(WorkerContext* context, unsigned lane, std::vector<Item*>* batch) {
  std::string request;
  Writer out(&request);
  out.Put<uint64_t>(root_id_.device);
  out.Put<uint64_t>(root_id_.inode);
  LaneBatch& out_batch = lane_batches_[lane];
  out_batch.carried.clear();
  // A range or a directory of a guess the ordered decision refused has
  // nothing to read.
  for (Item* item : *batch) {
    if ((item->kind == Item::Kind::kRange || item->kind == Item::Kind::kDirectory) &&
        item->segment->dropped.load(std::memory_order_relaxed)) {
      RunItem(context, item);
      continue;
    }
    out_batch.carried.push_back(item);
  }
  batch->clear();
  if (out_batch.carried.empty()) return false;
  const std::vector<Item*>& carried = out_batch.carried;
  out.Put<uint32_t>(static_cast<uint32_t>(carried.size()));
  std::vector<std::vector<size_t>>& sent = out_batch.sent;
  sent.assign(carried.size(), {});
  for (size_t c = 0; c < carried.size(); ++c) {
    const Item* item = carried[c];
    if (item->kind == Item::Kind::kPiece) {
      const FileJoin& join = *item->join;
      out.Put<uint8_t>(static_cast<uint8_t>(Task::kPiece));
      PutDirectory(&out, *join.segment->node);
      out.PutString(join.segment->entries.name(join.entry));
      out.PutBytes(&join.status, sizeof join.status);
      out.Put<uint64_t>(item->piece);
      continue;
    }
    const Segment& segment = *item->segment;
    if (item->kind == Item::Kind::kDirectory) {
      out.Put<uint8_t>(static_cast<uint8_t>(Task::kDirectory));
      PutDirectory(&out, *segment.node);
      out.Put<uint8_t>(static_cast<uint8_t>((progress_ != nullptr ? 1 : 0) |
                                            (one_file_system_ ? 2 : 0)));
      out.PutString(listing_rules_text_);
      continue;
    }
    out.Put<uint8_t>(static_cast<uint8_t>(Task::kFiles));
    PutDirectory(&out, *segment.node);
    out.Put<uint8_t>(item->kind == Item::Kind::kRange);  // May be handed on.
    sent[c] = FilesOf(*item);
    out.Put<uint32_t>(static_cast<uint32_t>(sent[c].size()));
    for (size_t entry : sent[c]) {
      out.PutString(segment.entries.name(entry));
      out.Put<uint32_t>(segment.entries.type(entry));
    }
  }
  // From here the lane's batch is the reply's: it may be taken, on another
  // thread, before Send returns.
  remote_->Send(lane, std::move(request), this);
  return true;
}

void Engine::TakeReply(WorkerContext* context, unsigned lane, bool ok, std::string reply) {
  LaneBatch& batch = lane_batches_[lane];
  // Shared: the runs of records a directory's reply holds are passed on
  // from it as they are.
  const auto held = std::make_shared<const std::string>(std::move(reply));
  if (!(ok && ApplyReply(context, batch.carried, batch.sent, held))) {
    // The executor is gone, or said what cannot be: this lane's items are
    // done here, as a worker would.
    for (Item* item : batch.carried) RunItem(context, item);
  } else {
    for (Item* item : batch.carried) delete item;
  }
  batch.carried.clear();
  batch.sent.clear();
}

bool Engine::ApplyReply(WorkerContext* context, const std::vector<Item*>& batch,
                        const std::vector<std::vector<size_t>>& sent,
                        const std::shared_ptr<const std::string>& reply) {
  // All of it is read before anything is put in place, so that a reply cut
  // short leaves the items as they were, to be done here.
  Reader in(*reply);
  if (in.Get<uint8_t>() != remote_wire::kReplyMark) return false;
  std::vector<std::vector<FileReply>> files(batch.size());
  std::vector<PieceReply> pieces(batch.size());
  std::vector<ListedReply> listed(batch.size());
  for (size_t b = 0; b < batch.size() && in.ok(); ++b) {
    const Item& item = *batch[b];
    if (item.kind == Item::Kind::kDirectory) {
      if (!ReadListedReply(&in, reply, *item.segment, &listed[b])) return false;
      continue;
    }
    if (item.kind == Item::Kind::kPiece) {
      PieceReply& piece = pieces[b];
      piece.read = in.Get<uint8_t>() != 0;
      piece.bytes = in.Get<uint64_t>();
      const uint32_t count = in.GetCount(1 + kDigestLength);
      piece.digests.resize(count);
      for (SubtreeDigest& digest : piece.digests) {
        digest.level = in.Get<uint8_t>();
        in.GetBytes(digest.digest, sizeof digest.digest);
      }
      continue;
    }
    files[b].resize(sent[b].size());
    for (FileReply& file : files[b]) {
      file.state = static_cast<FileState>(in.Get<uint8_t>());
      if (file.state == FileState::kRead) {
        if (!ReadFileOutcome(&in, encoder_, record_text_check_, &file)) return false;
      } else if (file.state == FileState::kHandedOn) {
        in.GetBytes(&file.status, sizeof file.status);
        // Only a range hands a file back.
        if (item.kind != Item::Kind::kRange || !CanBeHandedBack(file.status)) return false;
      } else if (file.state != FileState::kNotOpened) {
        return false;
      }
    }
  }
  if (!in.ok() || !in.at_end()) return false;

  for (size_t b = 0; b < batch.size(); ++b) {
    Item& item = *batch[b];
    if (item.kind == Item::Kind::kDirectory) {
      PlaceListed(item.segment, &listed[b]);
      continue;
    }
    if (item.kind == Item::Kind::kPiece) {
      PieceReply& piece = pieces[b];
      item.join->bytes.fetch_add(piece.bytes, std::memory_order_relaxed);
      bytes_hashed_.fetch_add(piece.bytes, std::memory_order_relaxed);
      Deliver(context, item.join, item.piece, !piece.read, piece.read ? &piece.digests : nullptr);
      continue;
    }
    const SegmentRef segment = item.segment;
    const std::vector<size_t>& entries = sent[b];
    for (size_t f = 0; f < entries.size(); ++f) {
      FileReply& file = files[b][f];
      if (file.state == FileState::kHandedOn) {
        HandOn(segment, item.range, entries[f], file.status);
        continue;
      }
      if (file.state != FileState::kRead) continue;
      PlaceFileOutcome(encoder_ != nullptr, &file, &segment->outcomes[entries[f]]);
      bytes_hashed_.fetch_add(file.bytes, std::memory_order_relaxed);
    }
    RangeDone(segment, item.range);
  }
  return true;
}

}  // namespace walk_engine
}  // namespace payload
