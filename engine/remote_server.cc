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
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/dir_chain.h"
#include "engine/remote_wire.h"
#include "engine/walk_engine.h"

namespace payload {

struct RemoteServer::State {
  RecordFn on_record = [](const files::FsPath&, const std::string&) {};
  UnreadableFn on_unreadable;
  HashTreeOptions options;
  std::unique_ptr<walk_engine::Engine> engine;
};

RemoteServer::RemoteServer(const files::FsPath& root, RecordEncoder encoder, unsigned servers)
    : state_(std::make_unique<State>()) {
  state_->options.encoder = encoder;
  // Only the way files are read follows from it: a serving engine starts
  // no threads of its own.
  state_->options.jobs = servers;
  // The engine makes records with the encoder only when they have somewhere
  // to go; a server sends them back instead.
  state_->options.on_record_text = [](std::string_view) {};
  state_->engine = std::make_unique<walk_engine::Engine>(root, state_->options, state_->on_record,
                                                         state_->on_unreadable, /*serving=*/true);
}

RemoteServer::~RemoteServer() = default;

void RemoteServer::Serve(std::string_view request, std::string* reply) {
  state_->engine->ServeBatch(request, reply);
}

namespace walk_engine {
namespace {

using remote_wire::FileState;
using remote_wire::Reader;
using remote_wire::Task;
using remote_wire::Writer;

// A name a listing could have given: what a path is made of.
bool IsEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Device numbers between the walking process and this one.
struct Devices {
  dev_t theirs_root = 0;
  dev_t mine_root = 0;
  dev_t Mine(dev_t device) const { return device == theirs_root ? mine_root : device; }
  dev_t Theirs(dev_t device) const { return device == mine_root ? theirs_root : device; }
};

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

void Engine::ServeBatch(std::string_view request, std::string* reply) {
  reply->clear();
  WorkerContext* context = Own();
  Reader in(request);
  Devices devices;
  files::DirId theirs;
  theirs.device = devices.theirs_root = static_cast<dev_t>(in.Get<uint64_t>());
  theirs.inode = static_cast<ino_t>(in.Get<uint64_t>());
  if (root_id_.inode == 0) {
    // The root as it is here, once: every directory below is reached from
    // it and checked against what the walk listed.
    files::DirChain first;
    if (first.Reset(root_) >= 0) root_id_ = first.id(0);
  }
  devices.mine_root = root_id_.device;
  // Another directory at the root's path: nothing here is what was listed.
  const bool same_root = root_id_.inode != 0 && theirs.inode == root_id_.inode;

  std::string out_text;
  Writer out(&out_text);
  out.Put<uint8_t>(remote_wire::kReplyMark);
  const uint32_t tasks = in.GetCount(1);
  for (uint32_t t = 0; t < tasks && in.ok(); ++t) {
    const auto task = static_cast<Task>(in.Get<uint8_t>());
    const DirNodeRef node = GetDirectory(&in, root_id_, devices);
    if (node == nullptr) return;
    auto segment = std::make_shared<Segment>(node);
    if (task == Task::kPiece) {
      ListedEntry entry;
      entry.name = in.GetString();
      auto join = std::make_shared<FileJoin>();
      in.GetBytes(&join->status, sizeof join->status);
      const uint64_t piece = in.Get<uint64_t>();
      if (!in.ok() || !IsEntryName(entry.name)) return;
      join->status.st_dev = devices.Mine(join->status.st_dev);
      segment->entries.push_back(std::move(entry));
      segment->outcomes.resize(1);
      join->segment = segment;
      std::vector<SubtreeDigest> digests;
      uint64_t bytes = 0;
      const bool read = same_root && HashPieceDigests(context, *join, static_cast<size_t>(piece),
                                                      &digests, &bytes);
      out.Put<uint8_t>(read);
      out.Put<uint64_t>(bytes);
      out.Put<uint32_t>(static_cast<uint32_t>(read ? digests.size() : 0));
      for (size_t d = 0; read && d < digests.size(); ++d) {
        out.Put<uint8_t>(digests[d].level);
        out.PutBytes(digests[d].digest, sizeof digests[d].digest);
      }
      continue;
    }
    if (task != Task::kFiles) return;
    serve_whole_ = in.Get<uint8_t>() == 0;
    const uint32_t count = in.GetCount(4 + 4);
    segment->entries.resize(count);
    for (ListedEntry& entry : segment->entries) {
      entry.name = in.GetString();
      entry.type = static_cast<mode_t>(in.Get<uint32_t>());
      if (!in.ok() || !IsEntryName(entry.name)) return;
    }
    segment->outcomes.resize(count);
    for (Outcome& outcome : segment->outcomes) outcome.kind = Outcome::Kind::kFile;
    segment->range_count = 1;
    segment->ranges.reset(new Range[1]);
    segment->ranges[0].end = count;
    served_handed_on_.clear();
    const int fd = same_root ? ReachDirectory(context, *node) : -1;
    HashRange(context, segment, 0, fd);
    size_t handed = 0;
    for (size_t i = 0; i < count; ++i) {
      if (handed < served_handed_on_.size() && served_handed_on_[handed].first == i) {
        struct stat status = served_handed_on_[handed++].second;
        status.st_dev = devices.Theirs(status.st_dev);
        out.Put<uint8_t>(static_cast<uint8_t>(FileState::kHandedOn));
        out.PutBytes(&status, sizeof status);
        continue;
      }
      const Outcome& outcome = segment->outcomes[i];
      out.Put<uint8_t>(static_cast<uint8_t>(FileState::kRead));
      out.Put<uint8_t>(outcome.hashed);
      out.Put<uint8_t>(outcome.changed_while_read);
      out.Put<uint8_t>(outcome.not_text);
      out.Put<uint64_t>(outcome.bytes);
      out.PutString(outcome.root);
    }
  }
  if (!in.ok() || !in.at_end()) return;
  *reply = std::move(out_text);
}

}  // namespace walk_engine
}  // namespace payload
