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

#include <cstdint>
#include <string>

namespace payload {
namespace mpi {

// What a rank sees at the root, as it is sent to rank 0.
struct RootView {
  int32_t error = 0;  // errno of what failed; 0 when the root was listed.
  uint64_t device = 0;
  uint64_t inode = 0;
  unsigned char listing[32] = {};  // Digest of the names and types listed.
  int32_t mounts_error = 0;        // errno of reading the mounts; 0 when read.
  unsigned char mounts[32] = {};
  char host[256] = {};
};

// Whether the root directory `theirs` is the one `mine` is: the same inode
// and listing, and on the same host the same device too.
bool SameDirectory(const RootView& theirs, const RootView& mine);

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
