// The lanes to other processes, on the walking side: one thread per lane
// takes ranges, files read whole and pieces from the queue, as a worker
// would, carries them over as one batch and puts what comes back where the
// items would have put it. Directories are always listed here, so every
// decision the walk takes stays with this process.
#include <pthread.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/remote_wire.h"
#include "engine/walk_engine.h"
#include "logging/log_line.h"

namespace payload {
namespace walk_engine {
namespace {

using remote_wire::FileState;
using remote_wire::Reader;
using remote_wire::Task;
using remote_wire::Writer;

// Directories a lane's own chain may hold: it opens one only when a lane
// is gone and its items are done here.
constexpr size_t kLaneHeldDirectories = 8;

struct LaneStart {
  Engine* engine;
  unsigned lane;
};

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

}  // namespace

void Engine::StartLanes() {
  if (remote_ == nullptr) return;
  const unsigned lanes = remote_->lanes();
  for (unsigned lane = 0; lane < lanes; ++lane) {
    pthread_t thread;
    auto* start = new LaneStart{this, lane};
    const int error = pthread_create(&thread, WorkerAttributes(), &Engine::LaneMain, start);
    if (error != 0) {
      delete start;
      if (warn_when_fewer_start_) {
        LOG(WARNING) << "Could not start more than " << lane << " of " << lanes
                     << " lanes to other processes (" << strerror(error) << "); going on with "
                     << lane;
      }
      return;
    }
    lane_threads_.push_back(thread);
  }
}

void* Engine::LaneMain(void* start) {
  std::unique_ptr<LaneStart> owned(static_cast<LaneStart*>(start));
  owned->engine->Lane(owned->lane);
  return nullptr;
}

void Engine::Lane(unsigned lane) {
  WorkerContext context(files::ChunkSource::kCopiesOnly, kLaneHeldDirectories);
  std::vector<Item*> batch;
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    TakeBatchLocked(&batch);
    if (batch.empty()) {
      if (stopping_) return;
      lane_work_.wait(hold);
      continue;
    }
    hold.unlock();
    RunRemotely(&context, lane, &batch);
    hold.lock();
  }
}

void Engine::TakeBatchLocked(std::vector<Item*>* batch) {
  batch->clear();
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

void Engine::RunRemotely(WorkerContext* context, unsigned lane, std::vector<Item*>* batch) {
  std::string request;
  Writer out(&request);
  out.Put<uint64_t>(root_id_.device);
  out.Put<uint64_t>(root_id_.inode);
  // A range of a guess the ordered decision refused has nothing to read.
  std::vector<Item*> carried;
  for (Item* item : *batch) {
    if (item->kind == Item::Kind::kRange &&
        item->segment->dropped.load(std::memory_order_relaxed)) {
      RunItem(context, item);
      continue;
    }
    carried.push_back(item);
  }
  out.Put<uint32_t>(static_cast<uint32_t>(carried.size()));
  // The file entries each task sends, which its reply answers in order.
  std::vector<std::vector<size_t>> sent(carried.size());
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
  std::string reply;
  if (!carried.empty() &&
      !(remote_->Exchange(lane, request, &reply) && ApplyReply(context, carried, sent, reply))) {
    // The executor is gone, or said what cannot be: this lane's items are
    // done here, as a worker would.
    for (Item* item : carried) RunItem(context, item);
    return;
  }
  for (Item* item : carried) delete item;
}

bool Engine::ApplyReply(WorkerContext* context, const std::vector<Item*>& batch,
                        const std::vector<std::vector<size_t>>& sent, const std::string& reply) {
  // All of it is read before anything is put in place, so that a reply cut
  // short leaves the items as they were, to be done here.
  Reader in(reply);
  if (in.Get<uint8_t>() != remote_wire::kReplyMark) return false;
  std::vector<std::vector<FileReply>> files(batch.size());
  std::vector<PieceReply> pieces(batch.size());
  for (size_t b = 0; b < batch.size() && in.ok(); ++b) {
    const Item& item = *batch[b];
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
        file.hashed = in.Get<uint8_t>() != 0;
        file.changed = in.Get<uint8_t>() != 0;
        file.not_text = in.Get<uint8_t>() != 0;
        file.bytes = in.Get<uint64_t>();
        file.digest_or_record_text = in.GetString();
        // What goes into the manifest or is compared as a root must be
        // what a record or a root can be, whatever the other side ran.
        if (file.hashed && !(encoder_ != nullptr
                                 ? record_text_check_ == nullptr ||
                                       record_text_check_(file.digest_or_record_text)
                                 : file.digest_or_record_text.size() == kDigestLength)) {
          return false;
        }
      } else if (file.state == FileState::kHandedOn) {
        in.GetBytes(&file.status, sizeof file.status);
        // Only a large regular file of a range is handed back: anything
        // else is a garbled reply, and a size made up would plan pieces
        // without end.
        if (item.kind != Item::Kind::kRange || !S_ISREG(file.status.st_mode) ||
            file.status.st_size < static_cast<off_t>(kHandedOnBytes)) {
          return false;
        }
      } else if (file.state != FileState::kNotOpened) {
        return false;
      }
    }
  }
  if (!in.ok() || !in.at_end()) return false;

  for (size_t b = 0; b < batch.size(); ++b) {
    Item& item = *batch[b];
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
      Outcome& outcome = segment->outcomes[entries[f]];
      outcome.hashed = file.hashed;
      outcome.changed_while_read = file.changed;
      outcome.not_text = file.not_text;
      outcome.bytes += file.bytes;
      if (encoder_ != nullptr) {
        outcome.SetRecordText(std::move(file.digest_or_record_text));
      } else {
        outcome.SetDigest(std::move(file.digest_or_record_text));
      }
      bytes_hashed_.fetch_add(file.bytes, std::memory_order_relaxed);
    }
    RangeDone(segment, item.range);
  }
  return true;
}

}  // namespace walk_engine
}  // namespace payload
