// EveryRankSeesTheTree: the check, before anything is read, that every
// rank of the job sees at the root the directory rank 0 sees: on a shared
// file system the path is the same everywhere, but a rank on a node where
// it is not mounted, or where another file system is mounted there, would
// hash another tree and mix its files into the manifest.
//
// A rank's view of the root is the inode of the directory and a digest of
// its listing (names and types); its device too when the rank is on rank
// 0's host (a network file system numbers its devices on each client);
// and a digest of the mounts at and below the root (mounts_below.h), so
// that a file system mounted under the root on one node only, or a file
// overmounted there, is seen too.
#ifndef PAYLOAD_MPI_SAME_TREE_H_
#define PAYLOAD_MPI_SAME_TREE_H_

#include <string>

namespace payload {
namespace mpi {

// Collective: every rank calls it once, in its working directory (the
// root). `shown_root` is the root as messages show it. True on every rank
// when all see the same; otherwise false on every rank, and on rank 0
// `error` says which rank, on which host, saw what.
// `entry_error` is the errno with which this rank failed to enter the
// root, 0 when it did.
bool EveryRankSeesTheTree(const std::string& shown_root, int entry_error, std::string* error);

}  // namespace mpi
}  // namespace payload

#endif  // PAYLOAD_MPI_SAME_TREE_H_
