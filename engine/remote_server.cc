// The serving side of a lane (remote_work.h): a batch is decoded into the
// items the walking side would have run, and they are run here by the same
// code, on a chain of directories that checks every one it opens against
// the identity the walk listed, as a worker's does.
//
// Identities travel as the walking process saw them. Device numbers are
// the one thing two machines may see differently for one file system, so
// the device of the walk's root is taken to be this root's, both ways;
// another device (a file system mounted inside the tree) must match as it
// is.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/entry_hasher.h"
#include "engine/remote_wire.h"
#include "engine/remote_work.h"
#include "engine/work_items.h"
#include "files/dir_chain.h"
#include "files/safe_open.h"
#include "walk/exclude.h"
#include "walk/path_scope.h"

namespace payload {
namespace walk_engine {
namespace {

using remote_wire::FileState;
using remote_wire::IsEntryName;
using remote_wire::Listing;
using remote_wire::Reader;
using remote_wire::Stop;
using remote_wire::Task;
using remote_wire::Writer;

// Device numbers between the walking process and this one.
struct Devices {
  dev_t theirs_root = 0;
  dev_t mine_root = 0;
  dev_t Mine(dev_t device) const { return device == theirs_root ? mine_root : device; }
  dev_t Theirs(dev_t device) const { return device == mine_root ? theirs_root : device; }
};

// A file's outcome as the walking side reads it back (ReadFileOutcome).
void PutFileOutcome(const Outcome& outcome, Writer* out) {
  out->Put<uint8_t>(outcome.hashed);
  out->Put<uint8_t>(outcome.changed_while_read);
  out->Put<uint8_t>(outcome.not_text);
  out->Put<uint64_t>(outcome.bytes);
  out->PutString(outcome.digest_or_record_text());
}

DirNodeRef GetDirectory(Reader* in, const files::DirId& root, const Devices& devices) {
  const bool parent_reference = in->Get<uint8_t>() != 0;
  DirNodeRef node = walk::MakeRootNode(root, parent_reference);
  const uint32_t depth = in->GetCount(4 + 8 + 8 + 1);
  for (uint32_t d = 0; d < depth && in->ok(); ++d) {
    const std::string name = in->GetString();
    files::DirId id;
    id.device = devices.Mine(static_cast<dev_t>(in->Get<uint64_t>()));
    id.inode = static_cast<ino_t>(in->Get<uint64_t>());
    const bool is_link = in->Get<uint8_t>() != 0;
    if (!IsEntryName(name)) return nullptr;
    node = walk::MakeChildNode(node, name, id, is_link);
  }
  return in->ok() ? node : nullptr;
}

}  // namespace

// Runs the items of another process's batches, one batch at a time, on the
// calling thread, with the item code the walk itself runs them with.
class BatchServer : private EntryHasher {
 public:
  // `servers`: how many servers the process runs at once; only the way
  // files are read follows from it, for a server starts no threads.
  BatchServer(const files::FsPath& root, RecordEncoder encoder, unsigned servers)
      : EntryHasher(root, servers, encoder),
        // Servers of one process share its descriptor table, as they share
        // its mappings.
        context_(ChunkSourceForJobs(), jobs_ > 1 ? SharedChainBound(jobs_) : 0) {}

  // The reply to `request`; empty when it cannot be decoded or is for
  // another root.
  void Serve(std::string_view request, std::string* reply);

 private:
  // Reads the walk's root from the request and compares it with this one.
  void MatchRoot(Reader* in);
  // One task of the batch, its answer put to *out; false when it cannot be
  // decoded.
  bool ServeTask(Reader* in, Writer* out);
  bool ServePiece(Reader* in, const SegmentRef& segment, Writer* out);
  bool ServeFiles(Reader* in, const SegmentRef& segment, Writer* out);
  bool ServeDirectory(Reader* in, const SegmentRef& segment, Writer* out);
  // What the walking side is told of one listed entry.
  enum class Mark : uint8_t { kInRun, kStop, kHandedOn };
  // Hashes the files of `segment`'s listed directory, open at `fd`, each
  // large one left to hand on with its status in *handed_on, and marks
  // what the walking side must see of each entry in *marks.
  void HashListed(const SegmentRef& segment, int fd, bool one_file_system,
                  std::vector<Mark>* marks, std::vector<struct stat>* handed_on);
  // Opens the file `entry` of `segment` in `dir_fd` (when that is open),
  // and puts to *out what became of it: read, or, when `may_hand_on` and
  // it is large, handed back to the walk to hand on to any executor.
  void ServeFile(Segment& segment, size_t entry, int dir_fd, bool may_hand_on, Writer* out);

  // Takes the excludes and scope a kDirectory task lists by: the last ones
  // are kept, for a walk sends the same with every task. False when they
  // cannot be decoded.
  bool TakeListingRules(Reader* in);

  WorkerContext context_;
  std::string rules_text_;  // As the last task sent them.
  walk::ExcludeRules excludes_;
  std::unique_ptr<walk::PathScope> scope_;
  // Of the batch being served.
  Devices devices_;
  bool same_root_ = false;  // Its root is this one: else nothing here is what was listed.
};

void BatchServer::Serve(std::string_view request, std::string* reply) {
  reply->clear();
  Reader in(request);
  MatchRoot(&in);
  // Nothing here is what was listed (the tree was mounted over, say): the
  // walk does it all itself rather than take every file for unreadable.
  if (!same_root_) return;
  std::string out_text;
  Writer out(&out_text);
  out.Put<uint8_t>(remote_wire::kReplyMark);
  const uint32_t tasks = in.GetCount(1);
  for (uint32_t t = 0; t < tasks && in.ok(); ++t) {
    if (!ServeTask(&in, &out)) return;
  }
  if (!in.ok() || !in.at_end()) return;
  *reply = std::move(out_text);
}

void BatchServer::MatchRoot(Reader* in) {
  files::DirId theirs;
  theirs.device = devices_.theirs_root = static_cast<dev_t>(in->Get<uint64_t>());
  theirs.inode = static_cast<ino_t>(in->Get<uint64_t>());
  if (root_id_.inode == 0) {
    // The root as it is here, once: every directory below is reached from
    // it and checked against what the walk listed.
    files::DirChain first;
    if (first.Reset(root_) >= 0) root_id_ = first.id(0);
  }
  devices_.mine_root = root_id_.device;
  same_root_ = root_id_.inode != 0 && theirs.inode == root_id_.inode;
}

bool BatchServer::ServeTask(Reader* in, Writer* out) {
  const auto task = static_cast<Task>(in->Get<uint8_t>());
  const DirNodeRef node = GetDirectory(in, root_id_, devices_);
  if (node == nullptr) return false;
  auto segment = std::make_shared<Segment>(node);
  switch (task) {
    case Task::kPiece:
      return ServePiece(in, segment, out);
    case Task::kFiles:
      return ServeFiles(in, segment, out);
    case Task::kDirectory:
      return ServeDirectory(in, segment, out);
  }
  return false;
}

bool BatchServer::ServePiece(Reader* in, const SegmentRef& segment, Writer* out) {
  ListedEntry entry;
  entry.name = in->GetString();
  auto join = std::make_shared<FileJoin>();
  in->GetBytes(&join->status, sizeof join->status);
  const uint64_t piece = in->Get<uint64_t>();
  if (!in->ok() || !IsEntryName(entry.name) || !segment->entries.Append(entry)) return false;
  join->status.st_dev = devices_.Mine(join->status.st_dev);
  segment->outcomes.resize(1);
  join->segment = segment;
  std::vector<SubtreeDigest> digests;
  uint64_t bytes = 0;
  const bool read =
      HashPieceDigests(&context_, *join, static_cast<size_t>(piece), &digests, &bytes);
  out->Put<uint8_t>(read);
  out->Put<uint64_t>(bytes);
  out->Put<uint32_t>(static_cast<uint32_t>(read ? digests.size() : 0));
  for (size_t d = 0; read && d < digests.size(); ++d) {
    out->Put<uint8_t>(digests[d].level);
    out->PutBytes(digests[d].digest, sizeof digests[d].digest);
  }
  return true;
}

bool BatchServer::ServeFiles(Reader* in, const SegmentRef& segment, Writer* out) {
  const bool may_hand_on = in->Get<uint8_t>() != 0;
  const uint32_t count = in->GetCount(4 + 4);
  for (uint32_t i = 0; i < count; ++i) {
    ListedEntry entry;
    entry.name = in->GetString();
    entry.type = static_cast<mode_t>(in->Get<uint32_t>());
    if (!in->ok() || !IsEntryName(entry.name) || !segment->entries.Append(entry)) return false;
  }
  segment->outcomes.resize(count);
  const int fd = ReachDirectory(&context_, *segment->node);
  for (size_t i = 0; i < count; ++i) ServeFile(*segment, i, fd, may_hand_on, out);
  return true;
}

bool BatchServer::TakeListingRules(Reader* in) {
  std::string text = in->GetString();
  if (!in->ok()) return false;
  if (text == rules_text_ && !text.empty()) return true;
  std::vector<std::string> patterns;
  std::vector<std::string> parts;
  if (!remote_wire::ReadListingRules(text, &patterns, &parts)) return false;
  walk::ExcludeRules excludes;
  for (const std::string& pattern : patterns) {
    std::string error;
    if (!excludes.Add(pattern, &error)) return false;
  }
  for (const std::string& part : parts) {
    if (part.empty() || part.front() == '/' || part.back() == '/') return false;
  }
  excludes_ = std::move(excludes);
  scope_ = parts.empty() ? nullptr : std::make_unique<walk::PathScope>(std::move(parts));
  rules_text_ = std::move(text);
  return true;
}

bool BatchServer::ServeDirectory(Reader* in, const SegmentRef& segment, Writer* out) {
  const uint8_t flags = in->Get<uint8_t>();
  if (!TakeListingRules(in)) return false;
  const bool sizes = (flags & 1) != 0;
  const bool one_file_system = (flags & 2) != 0;
  const int fd = OpenDirectoryToList(&context_, *segment->node);
  // From its first entry: the chain keeps the descriptor of a directory it
  // reached, and a server may be asked to list one directory again.
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
    out->Put<uint8_t>(static_cast<uint8_t>(Listing::kUnlisted));
    return true;
  }
  ListDirectoryInto(&context_, *segment, fd, &excludes_, scope_.get(), sizes);
  const walk::DirListing& entries = segment->entries;
  const size_t count = entries.size();
  uint64_t files = 0;
  uint64_t bytes_planned = 0;
  for (size_t i = 0; i < count; ++i) {
    if (entries.is_dir(i)) continue;
    ++files;
    bytes_planned += entries.file_size(i);
  }
  std::vector<Mark> marks;
  std::vector<struct stat> handed_on;
  HashListed(segment, fd, one_file_system, &marks, &handed_on);

  out->Put<uint8_t>(static_cast<uint8_t>(segment->broken_off ? Listing::kBrokenOff
                                                             : Listing::kListed));
  out->Put<uint64_t>(files);
  out->Put<uint64_t>(bytes_planned);
  out->Put<uint64_t>(count);
  out->Put<uint32_t>(static_cast<uint32_t>(
      count - static_cast<size_t>(std::count(marks.begin(), marks.end(), Mark::kInRun))));
  // Runs of records between the stops: each record's text, its length first.
  std::string texts;
  uint32_t records = 0;
  uint64_t bytes = 0;
  auto put_run = [&] {
    out->Put<uint32_t>(records);
    out->Put<uint64_t>(bytes);
    out->PutString(texts);
    texts.clear();
    records = 0;
    bytes = 0;
  };
  size_t handed = 0;
  for (size_t i = 0; i < count; ++i) {
    Outcome& outcome = segment->outcomes[i];
    if (marks[i] == Mark::kInRun) {
      if (outcome.kind != Outcome::Kind::kFile) continue;  // A cycle: nothing to see.
      remote_wire::AppendToRun(&texts, outcome.record_text());
      ++records;
      bytes += outcome.bytes;
      outcome.Release();
      continue;
    }
    put_run();
    out->PutString(entries.name(i));
    switch (outcome.kind) {
      case Outcome::Kind::kDirectory:
      case Outcome::Kind::kThroughLink: {
        out->Put<uint8_t>(static_cast<uint8_t>(outcome.kind == Outcome::Kind::kDirectory
                                                   ? Stop::kDirectory
                                                   : Stop::kThroughLink));
        const files::DirId id = entries.id(i);
        out->Put<uint64_t>(devices_.Theirs(id.device));
        out->Put<uint64_t>(id.inode);
        out->Put<uint8_t>(entries.is_link(i));
        break;
      }
      case Outcome::Kind::kUnlisted:
        out->Put<uint8_t>(static_cast<uint8_t>(Stop::kUnlisted));
        break;
      case Outcome::Kind::kOtherFileSystem:
        out->Put<uint8_t>(static_cast<uint8_t>(Stop::kOtherFileSystem));
        break;
      case Outcome::Kind::kFile:
        if (marks[i] == Mark::kHandedOn) {
          struct stat status = handed_on[handed++];
          status.st_dev = devices_.Theirs(status.st_dev);
          out->Put<uint8_t>(static_cast<uint8_t>(Stop::kHandedOn));
          out->PutBytes(&status, sizeof status);
          break;
        }
        out->Put<uint8_t>(static_cast<uint8_t>(Stop::kFile));
        PutFileOutcome(outcome, out);
        outcome.Release();
        break;
      case Outcome::Kind::kNothing:
        break;
    }
  }
  put_run();
  return true;
}

void BatchServer::HashListed(const SegmentRef& segment, int fd, bool one_file_system,
                             std::vector<Mark>* marks, std::vector<struct stat>* handed_on) {
  Segment& listed = *segment;
  const size_t count = listed.entries.size();
  listed.outcomes.resize(count);
  marks->assign(count, Mark::kInRun);
  for (size_t begin = 0; begin < count; begin += kRangeEntries) {
    const size_t end = std::min(count, begin + kRangeEntries);
    for (size_t i = begin; i < end; ++i) {
      Outcome& outcome = listed.outcomes[i];
      if (listed.entries.is_dir(i)) {
        // Judged only: the walking side makes the node, if it enters it.
        outcome.kind = JudgeSubdirectory(context_.chain, listed, i, one_file_system, nullptr);
        // A cycle is passed over in silence.
        if (outcome.kind != Outcome::Kind::kNothing) (*marks)[i] = Mark::kStop;
        continue;
      }
      outcome.kind = Outcome::Kind::kFile;
      // A record made cleanly goes in a run; anything else the walking
      // side reports on its own, with its message.
      (*marks)[i] = Mark::kStop;
      files::OpenFile open;
      if (!OpenListedFile(&context_, listed, i, fd, &open)) continue;
      if (IsHandedOnBySize(open.status())) {
        // Shared out by the walking side, whole or in pieces, to whichever
        // executor is free.
        (*marks)[i] = Mark::kHandedOn;
        handed_on->push_back(open.status());
        continue;
      }
      ReadIntoBatch(&context_, open, listed, i);
    }
    // The range's roots are owed until here.
    FlushBatch(&context_, listed);
    for (size_t i = begin; i < end; ++i) {
      const Outcome& outcome = listed.outcomes[i];
      if ((*marks)[i] == Mark::kStop && outcome.kind == Outcome::Kind::kFile &&
          encoder_ != nullptr && outcome.hashed && !outcome.changed_while_read &&
          !outcome.not_text) {
        (*marks)[i] = Mark::kInRun;
      }
    }
  }
}

void BatchServer::ServeFile(Segment& segment, size_t entry, int dir_fd, bool may_hand_on,
                            Writer* out) {
  files::OpenFile open;
  // A directory that cannot be reached leaves its files unread.
  if (dir_fd >= 0 && OpenListedFile(&context_, segment, entry, dir_fd, &open)) {
    if (may_hand_on && IsHandedOnBySize(open.status())) {
      // The walk hands it on, so that it goes to any executor, with its
      // status at open.
      struct stat status = open.status();
      status.st_dev = devices_.Theirs(status.st_dev);
      out->Put<uint8_t>(static_cast<uint8_t>(FileState::kHandedOn));
      out->PutBytes(&status, sizeof status);
      return;
    }
    ReadAndEncode(&context_, open, segment, entry);
  }
  const Outcome& outcome = segment.outcomes[entry];
  out->Put<uint8_t>(static_cast<uint8_t>(FileState::kRead));
  PutFileOutcome(outcome, out);
}

}  // namespace walk_engine

RemoteServer::RemoteServer(const files::FsPath& root, RecordEncoder encoder, unsigned servers)
    : server_(std::make_unique<walk_engine::BatchServer>(root, encoder, servers)) {}

RemoteServer::~RemoteServer() = default;

void RemoteServer::Serve(std::string_view request, std::string* reply) {
  server_->Serve(request, reply);
}

}  // namespace payload
