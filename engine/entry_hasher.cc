// Opening and reading the files of listed directories, on whichever thread
// runs the item: each call touches only the outcome it is given and the
// thread's own context.
#include "engine/entry_hasher.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "files/file_status.h"
#include "files/open_in_chain.h"
#include "files/read_range.h"
#include "hashing/piece_hasher.h"
#include "files/pseudo_fs.h"
#include "walk/dir_node.h"

namespace payload {
namespace walk_engine {
namespace {

bool NameHasParentReference(std::string_view name) {
  return name.find("..") != std::string_view::npos &&
         files::FsPath(std::string(name)).HasParentReference();
}

// Hashes what a read hands on, holes as known runs of zeros.
// Counts them for the progress: in `bytes`, read by the calling thread
// now and then, and, on the calling thread itself, straight to `progress`.
template <typename Hasher>
class HashingSink : public files::ReadSink {
 public:
  HashingSink(Hasher* hasher, std::atomic<uint64_t>* bytes, ProgressSink* progress,
              uint64_t* progress_bytes_told)
      : hasher_(hasher), bytes_(bytes), progress_(progress), told_(progress_bytes_told) {}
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
    if (progress_ == nullptr) return;
    progress_->BytesRead(bytes);
    *told_ += bytes;
  }
  Hasher* const hasher_;
  std::atomic<uint64_t>* const bytes_;
  ProgressSink* const progress_;
  uint64_t* const told_;
  uint64_t counted_ = 0;
};

// What HashingSink feeds while a small file is read for the batch: the
// batch while the bytes fit, else (a file that grew after it was opened)
// the thread's streaming hasher, which takes over the bytes held so far.
class BatchOrStream {
 public:
  BatchOrStream(FileBatch* batch, TreeHasher* stream) : batch_(batch), stream_(stream) {}
  void Update(const void* data, size_t length) {
    if (!streaming_ && batch_->Add(data, length)) return;
    Overflow();
    stream_->Update(data, length);
  }
  void UpdateZeros(uint64_t length) {
    if (!streaming_ && batch_->AddZeros(length)) return;
    Overflow();
    stream_->UpdateZeros(length);
  }
  bool streaming() const { return streaming_; }

 private:
  void Overflow() {
    if (streaming_) return;
    stream_->Update(batch_->current_bytes(), batch_->current_length());
    batch_->Abandon();
    streaming_ = true;
  }
  FileBatch* const batch_;
  TreeHasher* const stream_;
  bool streaming_ = false;
};

}  // namespace

files::ChunkSource EntryHasher::ChunkSourceForJobs() const {
  // Mappings made and unmade by several threads of one process stall them
  // all: with more than one, files are read by copies (but for the pieces
  // of a large file, read in place from one mapping that all share).
  return jobs_ <= 1 ? files::ChunkSource::kMappingAllowed : files::ChunkSource::kCopiesOnly;
}

int EntryHasher::ReachDirectory(WorkerContext* context, const DirNode& node) {
  files::DirChain& chain = context->chain;
  if (chain.is_empty() && chain.Reset(root_, &root_id_) < 0) return -1;
  return chain.Reach(node.path, walk::IdOnTheWay, &node);
}

bool EntryHasher::OpenListedFile(WorkerContext* context, const Segment& segment, size_t entry,
                                 int dir_fd, files::OpenFile* open) {
  const walk::DirListing& listed = segment.entries;
  // A pipe, a socket or a device by the listing costs no call; so does a
  // name that could climb out of its directory.
  if (!files::MayOpenWalkedEntry(listed.type(entry)) || NameHasParentReference(listed.name(entry)) ||
      segment.node->parent_reference) {
    return false;
  }
  return files::OpenInDeepest(&context->chain, dir_fd, listed.c_name(entry),
                              files::PseudoFiles::kRefused, segment.node->id.device, open);
}

bool EntryHasher::OpenAgain(WorkerContext* context, const Segment& segment, size_t entry,
                            files::OpenFile* open) {
  const DirNode& node = *segment.node;
  const int dir_fd = ReachDirectory(context, node);
  return dir_fd >= 0 &&
         files::OpenInDeepest(&context->chain, dir_fd, segment.entries.c_name(entry),
                              files::PseudoFiles::kRefused, node.id.device, open);
}

void EntryHasher::ReadWhole(WorkerContext* context, const files::OpenFile& open, Outcome* outcome) {
  HashingSink<TreeHasher> sink(&context->hasher, &bytes_hashed_, context->progress,
                               context->progress_bytes_told);
  files::ReadReport report;
  const bool read = files::ReadOpenFile(open, std::numeric_limits<size_t>::max(), context->source,
                                        &sink, &report, &context->buffer);
  outcome->bytes += sink.counted();
  if (!read) {
    // It holds part of a file: start the next one afresh.
    context->hasher.Finish();
    return;
  }
  outcome->hashed = true;
  outcome->SetDigest(context->hasher.Finish());
  outcome->changed_while_read = report.changed_while_read;
}

void EntryHasher::ReadAndEncode(WorkerContext* context, const files::OpenFile& open,
                                Segment& segment, size_t entry) {
  ReadWhole(context, open, &segment.outcomes[entry]);
  Encode(segment, entry);
}

void EntryHasher::ReadIntoBatch(WorkerContext* context, const files::OpenFile& open,
                                Segment& segment, size_t entry) {
  const uint64_t size = static_cast<uint64_t>(open.status().st_size);
  if (size > FileBatch::kMaxFileBytes) {
    ReadAndEncode(context, open, segment, entry);
    return;
  }
  FileBatch& batch = context->batch;
  if (!batch.HasRoomFor(size)) FlushBatch(context, segment);
  batch.Begin();
  BatchOrStream target(&batch, &context->hasher);
  HashingSink<BatchOrStream> sink(&target, &bytes_hashed_, context->progress,
                                  context->progress_bytes_told);
  files::ReadReport report;
  const bool read = files::ReadOpenFile(open, std::numeric_limits<size_t>::max(), context->source,
                                        &sink, &report, &context->buffer);
  Outcome& outcome = segment.outcomes[entry];
  outcome.bytes += sink.counted();
  if (!read) {
    // Nothing of it may reach a root: not the files held before it, not
    // the next file streamed.
    if (target.streaming()) {
      context->hasher.Finish();
    } else {
      batch.Abandon();
    }
    return;
  }
  outcome.changed_while_read = report.changed_while_read;
  if (target.streaming()) {
    outcome.hashed = true;
    outcome.SetDigest(context->hasher.Finish());
    Encode(segment, entry);
    return;
  }
  batch.End(entry);
}

void EntryHasher::FlushBatch(WorkerContext* context, Segment& segment) {
  context->batch.Flush([this, &segment](uint64_t entry, const unsigned char* root) {
    Outcome& outcome = segment.outcomes[entry];
    outcome.hashed = true;
    outcome.SetDigest(std::string(reinterpret_cast<const char*>(root), kDigestLength));
    Encode(segment, static_cast<size_t>(entry));
  });
}

void EntryHasher::Encode(Segment& segment, size_t entry) {
  Outcome& outcome = segment.outcomes[entry];
  if (encoder_ == nullptr || !outcome.hashed) return;
  std::string text;
  outcome.not_text =
      !encoder_(segment.node->PathOf(segment.entries.name(entry)), outcome.digest(), &text);
  outcome.SetRecordText(std::move(text));
}

void EntryHasher::ReadWholeAgain(WorkerContext* context, Segment& segment, size_t entry) {
  files::OpenFile open;
  if (OpenAgain(context, segment, entry, &open)) ReadAndEncode(context, open, segment, entry);
}

bool EntryHasher::HashPieceDigests(WorkerContext* context, FileJoin& join, size_t piece,
                                   std::vector<SubtreeDigest>* digests, uint64_t* bytes) {
  const uint64_t size = static_cast<uint64_t>(join.status.st_size);
  const uint64_t offset = piece * kPieceBytes;
  if (offset >= size) return false;
  const uint64_t length = std::min(kPieceBytes, size - offset);
  files::OpenFile open;
  if (!OpenAgain(context, *join.segment, join.entry, &open)) return false;
  if (!files::SameUnchangedFile(join.status, open.status())) return false;
  PieceHasher hasher;
  HashingSink<PieceHasher> sink(&hasher, &bytes_hashed_, context->progress,
                                context->progress_bytes_told);
  // Mapped from this piece's descriptor, whose file is the one planned.
  const files::MappedFile mapped =
      join.in_place ? join.mapping.Get(open.fd(), size) : files::MappedFile();
  struct stat after;
  const bool read = files::ReadRangeInPlace(open, mapped, offset, length, &sink, nullptr,
                                            &context->buffer) &&
                    fstat(open.fd(), &after) == 0 && files::SameUnchangedFile(join.status, after);
  *bytes += sink.counted();
  if (!read) return false;
  hasher.Finish(digests);
  return true;
}

int EntryHasher::OpenDirectoryToList(WorkerContext* context, const DirNode& node) {
  const int fd = ReachDirectory(context, node);
  // Another file system than the parent's: asked on what was opened.
  const bool new_device = node.parent == nullptr || node.id.device != node.parent->id.device;
  if (fd >= 0 && new_device && files::IsOnKernelPseudoFileSystem(fd)) {
    errno = ENODEV;
    return -1;
  }
  return fd;
}

void EntryHasher::ListDirectoryInto(WorkerContext* context, Segment& segment, int fd,
                                    const walk::ExcludeRules* excludes,
                                    const walk::PathScope* scope, bool sizes) {
  const DirNode& node = *segment.node;
  segment.broken_off =
      !walk::ListSorted(fd, sizes, excludes, node.path, &context->listing, &segment.entries);
  if (scope != nullptr) {
    // Left out here, an entry is never opened, counted or reported: as if
    // it were not there. The sorted order is kept.
    const walk::DirListing& listed = segment.entries;
    segment.entries.EraseIf([scope, &node, &listed](size_t i) {
      return !scope->Keeps(node.PathOf(listed.name(i)), listed.is_dir(i));
    });
  }
}

DirNodeRef EntryHasher::ChildNode(const Segment& segment, size_t entry) {
  const walk::DirListing& listed = segment.entries;
  return walk::MakeChildNode(segment.node, listed.name(entry), listed.id(entry),
                             listed.is_link(entry));
}

Outcome::Kind EntryHasher::JudgeSubdirectory(const files::DirChain& way, const Segment& segment,
                                             size_t entry, bool one_file_system,
                                             DirNodeRef* child) const {
  const walk::DirListing& listed = segment.entries;
  const files::DirId id = listed.id(entry);
  if (walk::IsOnTheWay(way, id)) return Outcome::Kind::kNothing;  // A cycle.
  if (one_file_system && id.device != root_id_.device) return Outcome::Kind::kOtherFileSystem;
  // The paths handed out must still name their files: a directory whose
  // path is too long to be opened by it is not listed.
  const std::string& parent = segment.node->path;
  const size_t path_size =
      (parent.empty() ? 0 : parent.size() + 1) + listed.name(entry).size();
  if (root_base_.text().size() + 1 + path_size >= PATH_MAX) return Outcome::Kind::kUnlisted;
  const bool through_link = segment.node->through_link || listed.is_link(entry);
  if (child != nullptr) *child = ChildNode(segment, entry);
  return through_link ? Outcome::Kind::kThroughLink : Outcome::Kind::kDirectory;
}

}  // namespace walk_engine
}  // namespace payload
