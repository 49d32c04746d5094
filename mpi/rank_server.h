// ServeBatches: what every rank but 0 does during a job. It answers the
// batches rank 0 sends, on `threads` threads of its own, each with its own
// server of the tree at `root` (the path rank 0 walks), until rank 0 says
// the job is over.
#ifndef PAYLOAD_MPI_RANK_SERVER_H_
#define PAYLOAD_MPI_RANK_SERVER_H_

#include "files/path.h"
#include "engine/hash_tree.h"

namespace payload {
namespace mpi {

// Returns the status rank 0 ended the job with, which this rank exits
// with too.
int ServeBatches(const files::FsPath& root, RecordEncoder encoder, unsigned threads);

// Tells every serving rank that the job is over and that `status` is what
// the job exits with. Rank 0 only, once its walk is done.
void EndServing(int ranks, int status);

}  // namespace mpi
}  // namespace payload

#endif  // PAYLOAD_MPI_RANK_SERVER_H_
