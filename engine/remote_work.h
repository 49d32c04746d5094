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

#include "files/path.h"
#include "engine/hash_tree.h"

namespace payload {

namespace walk_engine {
class BatchServer;
}

// The other side of HashTreeOptions::remote: `lanes()` batches can be out
// at once, each on its own lane, and each lane's Exchange is called by one
// thread at a time.
class RemoteLanes {
 public:
  virtual ~RemoteLanes() = default;
  virtual unsigned lanes() const = 0;
  // Sends `request` on `lane` and waits for its reply. False when the
  // executor behind the lane is gone: its items are then done here.
  virtual bool Exchange(unsigned lane, const std::string& request, std::string* reply) = 0;
};

// Serves batches for a walk of `root` (absolute, the path the requesting
// walk uses) in this process. One server is used by one thread at a time;
// a process may run several, one on each of its threads: `servers` says
// how many, for with more than one, files are read by copies, as a pool's
// workers read them (mappings made and unmade by several threads of one
// process stall them all). `encoder` must be the one the requesting walk
// was given (HashTreeOptions::encoder), or null when it was given none.
class RemoteServer {
 public:
  RemoteServer(const files::FsPath& root, RecordEncoder encoder, unsigned servers = 1);
  ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  // The reply to `request`. A request that cannot be decoded gets an
  // empty reply, which the requester takes for a lost executor.
  void Serve(std::string_view request, std::string* reply);

 private:
  std::unique_ptr<walk_engine::BatchServer> server_;
};

}  // namespace payload

#endif  // ENGINE_REMOTE_WORK_H_
