// MountsBelow: what a rank can tell of the file systems under the root, so
// that ranks which see the same directory at the root but another file
// system somewhere below it (a disk mounted on one node only, a file
// overmounted by a bind mount) are told apart before anything is read.
//
// A rank's mounts at and below the root are, for the mount that holds the
// root and for every mount whose point lies below it: the point relative
// to the root ("." for the one that holds it), the file system's type and
// its source, the three fields a rank on another host sees alike for the
// same file system. Device numbers and mount ids are left out: they are
// numbered on each host. What this cannot see is a file system that shows
// other contents to other clients under the same type, source and points.
#ifndef PAYLOAD_MPI_MOUNTS_BELOW_H_
#define PAYLOAD_MPI_MOUNTS_BELOW_H_

#include <string>

namespace payload {
namespace mpi {

// The mounts at and below `root` (an absolute path without a trailing
// "/", or "/") of a mount table in the text of /proc/self/mountinfo, one
// line a mount, sorted so that two tables that hold the same mounts in
// another order give the same text. Lines that are not well formed are
// kept whole, so that they too have to be the same on every rank.
std::string MountsBelow(const std::string& mountinfo, const std::string& root);

// The same for this process: its mount table and its working directory.
// False, with errno set, when either cannot be read.
bool OwnMountsBelowWorkingDir(std::string* mounts);

}  // namespace mpi
}  // namespace payload

#endif  // PAYLOAD_MPI_MOUNTS_BELOW_H_
