// Hashing carried to other processes. A walk may hand its ranges of files,
// its files read whole and its pieces of large files to executors in other
// processes (on other machines, say) that see the same tree at the same
// path: the walk itself, every decision that depends on order, the records
// and the messages stay with HashTree on the calling process, so the result
// is exactly the one a single process gives.
//
// What travels is a batch of such items as bytes (RemoteLanes carries
// them; it knows nothing of what they mean), and RemoteServer, in the other
// process, turns a batch into its reply. Both ends must be this same
// program, on machines of the same kind: a reply carries file statuses as
// the machine lays them out.
#ifndef ENGINE_REMOTE_WORK_H_
#define ENGINE_REMOTE_WORK_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "files/path.h"
#include "engine/hash_tree.h"

namespace payload {

namespace walk_engine {
class BatchServer;
}

// Told of the reply to a batch handed over with RemoteLanes::Send.
class LaneReplies {
 public:
  virtual ~LaneReplies() = default;
  // `reply` to the batch out on `lane`; `ok` false when the executor
  // behind the lane is gone, and its items are then done here. Called once
  // for each Send, on any thread (the one that called Send, even before
  // Send returns), with no lock of the lanes held.
  virtual void Replied(unsigned lane, bool ok, std::string reply) = 0;
};

// The other side of HashTreeOptions::remote: `lanes()` batches can be out
// at once, each on its own lane. The walk carries them all on a few
// threads of its own, however many lanes there are: Send hands a batch
// over and returns, and the reply is told to a LaneReplies. Of the lanes
// with no batch out, the lowest is used first: lanes numbered across the
// executors (one on each, then a second on each) spread the work.
class RemoteLanes {
 public:
  virtual ~RemoteLanes() = default;
  virtual unsigned lanes() const = 0;
  // Sends `request` on `lane` and waits for its reply. False when the
  // executor behind the lane is gone: its items are then done here. Each
  // lane's Exchange is called by one thread at a time.
  virtual bool Exchange(unsigned lane, const std::string& request, std::string* reply) = 0;
  // Hands `request` over on `lane`, which has no batch out, and tells `to`
  // of its reply. This one exchanges it on the calling thread, which then
  // carries one lane at a time; lanes that can have several out while one
  // thread waits for none of them do it otherwise.
  virtual void Send(unsigned lane, std::string request, LaneReplies* to) {
    std::string reply;
    const bool ok = Exchange(lane, request, &reply);
    to->Replied(lane, ok, std::move(reply));
  }
};

// Serves batches for a walk of `root` (absolute, the path the requesting
// walk uses) in this process. One server is used by one thread at a time;
// a process may run several, one on each of its threads: `servers` says
// how many, for with more than one, files are read by copies, as a pool's
// workers read them (mappings made and unmade by several threads of one
// process stall them all). `encoder` must be the one the requesting walk
// was given (HashTreeOptions::encoder), or null when it was given none.
// A server also lists whole directories for a walk that lets it
// (HashTreeOptions::remote_lists), by the walk's excludes and scope, which
// travel with each such request.
class RemoteServer {
 public:
  RemoteServer(const files::FsPath& root, RecordEncoder encoder, unsigned servers = 1);
  ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  // The reply to `request`. A request that cannot be decoded, or that is
  // for a root other than this one (the tree was mounted over, say), gets
  // an empty reply, which the requester takes for a lost executor and does
  // its items itself.
  void Serve(std::string_view request, std::string* reply);

 private:
  std::unique_ptr<walk_engine::BatchServer> server_;
};

}  // namespace payload

#endif  // ENGINE_REMOTE_WORK_H_
