// The messages between the ranks of one job, internal to mpi/: rank 0
// walks and merges, every other rank serves the batches rank 0 sends it.
// Each lane's batch and its reply travel under the lane's own tag, so
// replies can come back in any order; the end of the job is one message
// to every serving rank, carrying the status all ranks exit with.
#ifndef PAYLOAD_MPI_MESSAGES_H_
#define PAYLOAD_MPI_MESSAGES_H_

#include <mpi.h>

namespace payload {
namespace mpi {

constexpr int kEndTag = 1;
// Lane `n` is tag kFirstLaneTag + n.
constexpr int kFirstLaneTag = 16;

// How long a rank with nothing to do waits before it looks for messages
// again, at most: MPI's own blocking calls would spin on a processor the
// rank's threads need.
constexpr int kLongestPollMicroseconds = 500;
constexpr int kShortestPollMicroseconds = 10;
// How long a serving rank whose threads are all busy (or have a batch
// waiting for them) waits for a reply before it looks for messages again,
// at most: what comes in meanwhile would only wait behind those batches,
// and a poll every few microseconds while a large file is hashed costs the
// hashing thread a switch each time.
constexpr int kQueuedPollMicroseconds = 2000;

}  // namespace mpi
}  // namespace payload

#endif  // PAYLOAD_MPI_MESSAGES_H_
